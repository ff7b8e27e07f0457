// The three managers through which a running tool call waits for the user: command approvals
// (60 s), plan approvals (120 s) and question forms (300 s). The waiting side is the tool
// executor, the tool routes and the plan tool; the answering side is the event socket, which
// calls approve, reject, submit and cancel when a window answers. Used from the one event loop
// only; nothing is persisted.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "vexo/agent/agent_context.h"

namespace vexo {

// Texts of the managers, as the windows and the model read them.
inline constexpr std::string_view kApprovedByUser = "Approved by user";
inline constexpr std::string_view kRejectedByUser = "Rejected by user";
inline constexpr std::string_view kApprovalTimeout = "Approval timeout - command not executed";
inline constexpr std::string_view kNoUiForCommand =
    "No UI connected to approve the command. Connect the app and retry.";
inline constexpr std::string_view kPlanApproved = "Plan approved by user";
inline constexpr std::string_view kPlanRejected = "Plan rejected by user";
inline constexpr std::string_view kPlanTimeout = "Plan approval timeout";
inline constexpr std::string_view kNoUiForPlan = "No UI connected to approve the plan.";
inline constexpr std::string_view kInputCancelled = "User cancelled the input request";
inline constexpr std::string_view kInputTimeout =
    "Input request timed out \xE2\x80\x94 user did not respond within 5 minutes";

// Sends one event object to every window.
using BroadcastCallback = std::function<void(const boost::json::object&)>;
// True while at least one window is connected to the event socket.
using WindowCheck = std::function<bool()>;

// Eight lowercase hexadecimal digits: the start of a random UUID's text.
std::string new_approval_id();

struct ApprovalAnswer {
  bool approved = false;
  std::string message;
};

enum class ApprovalStatus { pending, approved, rejected, timeout };

// The pending approvals of one manager, by id; an answer wakes the waiter.
class ApprovalBook {
 public:
  struct Record {
    ApprovalStatus status = ApprovalStatus::pending;
    StopFlag signal;
  };
  enum class Woken { answered, timed_out, stopped };

  // Stores a new pending record under `id`, replacing any.
  std::shared_ptr<Record> add(const std::string& id);
  // Removes `rec` when it is still the record of `id`.
  void remove(const std::string& id, const std::shared_ptr<Record>& rec);
  // Waits for the answer of `rec`, at most `timeout`, ended by `stop`; removes the record
  // however the wait ends.
  boost::asio::awaitable<Woken> wait(const std::string& id, std::shared_ptr<Record> rec,
                                     std::chrono::milliseconds timeout, StopFlag* stop);
  // Answers a pending record; false (and a warning "<what> not found: <id>") otherwise.
  bool answer(std::string_view id, ApprovalStatus status, std::string_view what);
  std::size_t size() const { return records_.size(); }

 private:
  std::map<std::string, std::shared_ptr<Record>, std::less<>> records_;
};

// Holds shell commands (and other tool runs) until a window approves or rejects them.
class TerminalApprovalManager {
 public:
  void set_broadcast_callback(BroadcastCallback cb) { broadcast_ = std::move(cb); }
  void set_window_check(WindowCheck check) { has_windows_ = std::move(check); }
  bool has_broadcast_callback() const { return static_cast<bool>(broadcast_); }

  // Announces `terminal_approval_request` {approval_id, command, args, sequence_id} and waits
  // for the answer, at most `timeout`. Without a window the request is refused at once and
  // nothing is sent. A set `stop` flag ends the wait as a rejection.
  boost::asio::awaitable<ApprovalAnswer> request_approval(
      std::string command, boost::json::object args, std::optional<std::string> sequence_id,
      std::optional<std::string> approval_id = std::nullopt, StopFlag* stop = nullptr);
  // True when a pending request of that id was answered; otherwise logs "Approval not found:
  // <id>" and returns false.
  bool approve(std::string_view approval_id);
  bool reject(std::string_view approval_id);
  std::size_t pending_count() const { return book_.size(); }

  std::chrono::milliseconds timeout{std::chrono::seconds(60)};

 private:
  BroadcastCallback broadcast_;
  WindowCheck has_windows_;
  ApprovalBook book_;
};

// Holds a plan, asked for by the cloud, until a window approves or rejects it.
class PlanApprovalManager {
 public:
  void set_broadcast_callback(BroadcastCallback cb) { broadcast_ = std::move(cb); }
  void set_window_check(WindowCheck check) { has_windows_ = std::move(check); }

  // Announces `plan_approval_request` {approval_id} and waits at most `timeout`.
  boost::asio::awaitable<ApprovalAnswer> request_approval(
      std::optional<std::string> approval_id = std::nullopt, StopFlag* stop = nullptr);
  bool approve(std::string_view approval_id);
  bool reject(std::string_view approval_id);
  std::size_t pending_count() const { return book_.size(); }

  std::chrono::milliseconds timeout{std::chrono::seconds(120)};

 private:
  BroadcastCallback broadcast_;
  WindowCheck has_windows_;
  ApprovalBook book_;
};

struct InputAnswer {
  bool answered = false;
  std::string text;  // the answer, or why there is none
};

// Holds the question forms of ask_user_input until the window submits or cancels them.
class UserInputManager {
 public:
  // Records the form before it is shown; an answer that came first completes it at once.
  void register_form(boost::json::array questions, std::string sequence_id,
                     std::string request_id);
  // Waits for the form's answer, at most `timeout`; a set `stop` flag ends it as a cancel.
  boost::asio::awaitable<InputAnswer> wait_for_input(std::string request_id,
                                                     StopFlag* stop = nullptr);
  // Always true: an answer for a form not registered yet is kept for it.
  bool submit(std::string_view request_id, std::string answer);
  // True when a registered form was cancelled; otherwise logs "Input request not found: <id>".
  bool cancel(std::string_view request_id);
  std::size_t pending_count() const { return pending_.size(); }
  std::size_t early_answer_count() const { return early_.size(); }

  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  // Early answers kept at most; the oldest goes first (a window could send any number).
  static constexpr std::size_t kMaxEarlyAnswers = 100;

 private:
  struct Pending {
    boost::json::array questions;
    std::string sequence_id;
    bool answered = false;
    std::string answer;
    StopFlag signal;
  };
  std::optional<std::string> take_early(std::string_view id);
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending_;
  std::map<std::string, std::string, std::less<>> early_;
  std::deque<std::string> early_order_;
};

// Thread: the three managers, the loop thread only.
TerminalApprovalManager& get_approval_manager();
PlanApprovalManager& get_plan_approval_manager();
UserInputManager& get_user_input_manager();

}  // namespace vexo
