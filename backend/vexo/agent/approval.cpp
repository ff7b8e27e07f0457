/*
 * Suspends a coroutine until the user's answer arrives under an id, the time runs out or a stop
 * flag is set. Both approval managers share one path: add a record to the book, broadcast its id,
 * then wait, while approve or reject finds the record and signals it. Question forms split this
 * into register_form and wait_for_input, and also accept an answer that comes before the form. The
 * maps have no lock, so all calls must come from one thread.
 */
#include "vexo/agent/approval.h"

#include <cstdio>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

#include "net/log_text.h"
#include "net/runtime.h"
#include "vexo/utils/utf8.h"

namespace vexo {

namespace json = boost::json;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The outcome of one wait_signal call; ApprovalBook has its own nested Woken, which is why its
// members write vexo::Woken for this one.
enum class Woken { signalled, timed_out, stopped };

// Waits for `signal`, at most `timeout`, ended early by `stop` when one is given.
asio::awaitable<Woken> wait_signal(StopFlag& signal, std::chrono::milliseconds timeout,
                                   StopFlag* stop) {
  // An answer that is already there wins over a stop flag that is also set.
  if (signal.is_set()) co_return Woken::signalled;
  if (stop && stop->is_set()) co_return Woken::stopped;
  if (stop) {
    // The first wait to finish cancels the other. Both have the same limit, so either side may be
    // the one that reports the timeout.
    const auto r = co_await (signal.wait_for(timeout) || stop->wait_for(timeout));
    // Tests the flag rather than the index, so an answer still counts when the stop wait finished
    // first. Index 1 holding false means that the stop wait merely ran out of time.
    if (signal.is_set()) co_return Woken::signalled;
    if (r.index() == 1 && std::get<1>(r)) co_return Woken::stopped;
    co_return Woken::timed_out;
  }
  co_return co_await signal.wait_for(timeout) ? Woken::signalled : Woken::timed_out;
}

}  // namespace

std::string new_approval_id() {
  // Seeded once and then shared by all calls without a lock. Each draw is 32 bits, padded with
  // zeros: 255 gives "000000ff", which with its terminator fills the nine bytes.
  static std::mt19937 gen{std::random_device{}()};
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(gen()));
  return buf;
}

// ---- the book of pending approvals ----

std::shared_ptr<ApprovalBook::Record> ApprovalBook::add(const std::string& id) {
  auto rec = std::make_shared<Record>();
  // A replaced record lives on through its waiter's pointer, but answers under this id now reach
  // the new one.
  records_[id] = rec;
  return rec;
}

void ApprovalBook::remove(const std::string& id, const std::shared_ptr<Record>& rec) {
  // Comparing the pointer protects a newer record: if A waits under "x" and B is then added under
  // "x", A's timeout finds B in the map and leaves it there.
  if (auto it = records_.find(id); it != records_.end() && it->second == rec) records_.erase(it);
}

// `id` is a reference held across a suspension, so the caller must keep the string alive until the
// wait ends; both managers pass a local of their own coroutine and await at once.
asio::awaitable<ApprovalBook::Woken> ApprovalBook::wait(const std::string& id,
                                                        std::shared_ptr<Record> rec,
                                                        std::chrono::milliseconds timeout,
                                                        StopFlag* stop) {
  Woken w = Woken::timed_out;
  try {
    const auto r = co_await wait_signal(rec->signal, timeout, stop);
    w = r == vexo::Woken::signalled ? Woken::answered
        : r == vexo::Woken::stopped ? Woken::stopped
                                    : Woken::timed_out;
  } catch (...) {
    remove(id, rec);
    throw;
  }
  remove(id, rec);
  // An answer has already written its status, but a timeout or stop has not. Storing rejected for
  // a stop lets the callers treat it like a refusal by the user.
  if (w == Woken::timed_out) rec->status = ApprovalStatus::timeout;
  if (w == Woken::stopped) rec->status = ApprovalStatus::rejected;
  co_return w;
}

bool ApprovalBook::answer(std::string_view id, ApprovalStatus status, std::string_view what) {
  auto it = records_.find(id);
  // An answered record stays in the map until its waiter resumes. The status test makes the first
  // answer final: a reject arriving in that gap after an approve returns false.
  if (it == records_.end() || it->second->status != ApprovalStatus::pending) {
    spdlog::warn("{} not found: {}", what, net::log_safe(id));
    return false;
  }
  // The status must be set before the signal, since the woken waiter reads it to decide.
  it->second->status = status;
  it->second->signal.set();
  return true;
}

// ---- command approvals ----

asio::awaitable<ApprovalAnswer> TerminalApprovalManager::request_approval(
    std::string command, json::object args, std::optional<std::string> sequence_id,
    std::optional<std::string> approval_id, StopFlag* stop) {
  const std::string id = approval_id && !approval_id->empty() ? *approval_id : new_approval_id();
  // Added before the broadcast, so that an answer finds its record however quickly it comes.
  auto rec = book_.add(id);
  spdlog::info("Approval requested [{}]: {}", net::log_safe(id),
               net::log_safe(utils::utf8_prefix(command, 50)));
  // An unset window check counts as no window. The tests run in this order because calling an
  // empty std::function throws.
  if (!broadcast_ || !has_windows_ || !has_windows_()) {
    // wait() would normally remove the record, but this path never reaches it.
    book_.remove(id, rec);
    co_return ApprovalAnswer{false, std::string(kNoUiForCommand)};
  }
  json::object event{{"type", "terminal_approval_request"},
                     {"approval_id", id},
                     {"command", command},
                     {"args", std::move(args)},
                     {"sequence_id", sequence_id ? json::value(*sequence_id) : json::value()}};
  try {
    // A std::exception thrown here is only logged; the request stays pending and ends by answer,
    // stop or timeout.
    broadcast_(event);
  } catch (const std::exception& e) {
    spdlog::warn("Approval broadcast failed: {}", e.what());
  }
  const auto w = co_await book_.wait(id, rec, timeout, stop);
  if (w == ApprovalBook::Woken::timed_out) {
    co_return ApprovalAnswer{false, std::string(kApprovalTimeout)};
  }
  // Whatever is not approved by now, a stop included, is reported as rejected.
  if (rec->status == ApprovalStatus::approved) {
    co_return ApprovalAnswer{true, std::string(kApprovedByUser)};
  }
  co_return ApprovalAnswer{false, std::string(kRejectedByUser)};
}

bool TerminalApprovalManager::approve(std::string_view id) {
  return book_.answer(id, ApprovalStatus::approved, "Approval");
}
bool TerminalApprovalManager::reject(std::string_view id) {
  return book_.answer(id, ApprovalStatus::rejected, "Approval");
}

// ---- plan approvals ----

asio::awaitable<ApprovalAnswer> PlanApprovalManager::request_approval(
    std::optional<std::string> approval_id, StopFlag* stop) {
  const std::string id = approval_id && !approval_id->empty() ? *approval_id : new_approval_id();
  auto rec = book_.add(id);
  spdlog::info("Plan approval requested [{}]", net::log_safe(id));
  if (!broadcast_ || !has_windows_ || !has_windows_()) {
    book_.remove(id, rec);
    co_return ApprovalAnswer{false, std::string(kNoUiForPlan)};
  }
  try {
    // Sends the id alone; the plan's content is not part of this event.
    broadcast_(json::object{{"type", "plan_approval_request"}, {"approval_id", id}});
  } catch (const std::exception& e) {
    spdlog::warn("Plan approval broadcast failed: {}", e.what());
  }
  const auto w = co_await book_.wait(id, rec, timeout, stop);
  if (w == ApprovalBook::Woken::timed_out) co_return ApprovalAnswer{false, std::string(kPlanTimeout)};
  if (rec->status == ApprovalStatus::approved) {
    co_return ApprovalAnswer{true, std::string(kPlanApproved)};
  }
  co_return ApprovalAnswer{false, std::string(kPlanRejected)};
}

bool PlanApprovalManager::approve(std::string_view id) {
  return book_.answer(id, ApprovalStatus::approved, "Plan approval");
}
bool PlanApprovalManager::reject(std::string_view id) {
  return book_.answer(id, ApprovalStatus::rejected, "Plan approval");
}

// ---- question forms ----

std::optional<std::string> UserInputManager::take_early(std::string_view id) {
  auto it = early_.find(id);
  if (it == early_.end()) return std::nullopt;
  std::string answer = std::move(it->second);
  early_.erase(it);
  // The map and the order queue must list the same ids, so both drop this one. An early answer is
  // therefore handed out once.
  std::erase(early_order_, std::string(id));
  return answer;
}

void UserInputManager::register_form(json::array questions, std::string sequence_id,
                                     std::string request_id) {
  auto rec = std::make_shared<Pending>();
  // Counted before the move below, for the log line.
  const std::size_t count = questions.size();
  rec->questions = std::move(questions);
  rec->sequence_id = std::move(sequence_id);
  if (auto early = take_early(request_id)) {
    rec->answered = true;
    rec->answer = std::move(*early);
    // With the signal already set, wait_for_input returns the answer without suspending.
    rec->signal.set();
  }
  spdlog::info("Input request registered [{}]: {} question(s)", net::log_safe(request_id), count);
  pending_[std::move(request_id)] = std::move(rec);
}

asio::awaitable<InputAnswer> UserInputManager::wait_for_input(std::string request_id,
                                                              StopFlag* stop) {
  auto it = pending_.find(request_id);
  if (it == pending_.end()) {
    // Even without a registered form, an early answer under this id is used up here.
    if (auto early = take_early(request_id)) co_return InputAnswer{true, std::move(*early)};
    co_return InputAnswer{false, "No pending request found for " + request_id};
  }
  auto rec = it->second;
  // Erases the form only while it is still this record, so a form registered again under the same
  // id survives the end of the older wait.
  const auto forget = [&] {
    if (auto f = pending_.find(request_id); f != pending_.end() && f->second == rec) {
      pending_.erase(f);
    }
  };
  Woken w = Woken::timed_out;
  try {
    if (rec->signal.is_set()) {
      w = Woken::signalled;
    } else {
      w = co_await wait_signal(rec->signal, timeout, stop);
    }
  } catch (...) {
    forget();
    throw;
  }
  forget();
  if (w == Woken::timed_out) co_return InputAnswer{false, std::string(kInputTimeout)};
  // The signal alone does not mean an answer: cancel sets it and leaves `answered` false, which
  // falls through to the cancelled text, as a stop does.
  if (w == Woken::signalled && rec->answered) co_return InputAnswer{true, rec->answer};
  co_return InputAnswer{false, std::string(kInputCancelled)};
}

bool UserInputManager::submit(std::string_view request_id, std::string answer) {
  if (auto it = pending_.find(request_id); it != pending_.end()) {
    // The first outcome stands: a submit after an answer or a cancel changes nothing, yet still
    // returns true.
    if (!it->second->signal.is_set()) {
      it->second->answered = true;
      it->second->answer = std::move(answer);
      it->second->signal.set();
    }
    return true;
  }
  const std::string id(request_id);
  if (auto e = early_.find(id); e != early_.end()) {
    // Replaces the text but keeps the id's place in the queue, so each id is queued once.
    e->second = std::move(answer);
    return true;
  }
  // Makes room before inserting: with 100 answers held, the front one is dropped and the new one
  // brings the count back to 100.
  while (early_.size() >= kMaxEarlyAnswers && !early_order_.empty()) {
    early_.erase(early_order_.front());
    early_order_.pop_front();
  }
  early_.emplace(id, std::move(answer));
  early_order_.push_back(id);
  return true;
}

bool UserInputManager::cancel(std::string_view request_id) {
  auto it = pending_.find(request_id);
  if (it == pending_.end()) {
    spdlog::warn("Input request not found: {}", net::log_safe(request_id));
    return false;
  }
  // Cancelling a form that is already answered has no effect on its answer. The record itself is
  // removed by the waiter.
  it->second->signal.set();
  return true;
}

// Created on the first call and shared from then on. Until both callbacks are set, its requests
// are refused at once.
TerminalApprovalManager& get_approval_manager() {
  static TerminalApprovalManager m;
  return m;
}

PlanApprovalManager& get_plan_approval_manager() {
  static PlanApprovalManager m;
  return m;
}

// Needs no callbacks, since this manager broadcasts nothing itself.
UserInputManager& get_user_input_manager() {
  static UserInputManager m;
  return m;
}

}  // namespace vexo
