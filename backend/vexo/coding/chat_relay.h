// One coding chat's side of the event stream: the coding-agent server's events of one session
// turned into the chat's NDJSON lines (text and reasoning deltas, tool calls, message ids,
// usage, permission and question requests, the final line).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace vexo::coding {

// Reading the server's objects: a member object (empty when missing or of another type), a
// member text (empty likewise), a member value (`fallback` when missing or null).
const boost::json::object& member_object(const boost::json::object& o, std::string_view key);
std::string member_text(const boost::json::object& o, std::string_view key);
boost::json::value member_or(const boost::json::object& o, std::string_view key, boost::json::value fallback);

// One object as a chat line: compact JSON, every non-ASCII character a \u escape, a line feed.
std::string chat_line(const boost::json::object& line);

// Thread: one chat stream's.
class ChatRelay {
 public:
  // A permission the stream is to answer "always" on its own (OPENCODE_AUTO_APPROVE).
  struct AutoApproval {
    std::string request_id;
    boost::json::value permission;
    boost::json::value patterns;
  };
  struct Step {
    std::vector<std::string> lines;
    bool finished = false;  // the last line was sent
    std::optional<AutoApproval> approve;
  };

  ChatRelay(std::string session_id, bool auto_approve)
      : session_id_(std::move(session_id)), auto_approve_(auto_approve) {}

  Step handle(const boost::json::object& payload);
  // The line after a successful automatic answer.
  std::string approved_line(const AutoApproval& a) const;

  std::size_t events() const { return events_; }
  std::size_t tool_calls() const { return tool_calls_; }
  std::size_t chars() const { return chars_; }

 private:
  std::string session_id_;
  bool auto_approve_;
  bool busy_ = false;
  bool user_message_sent_ = false;
  std::size_t events_ = 0;
  std::size_t tool_calls_ = 0;
  std::size_t chars_ = 0;
};

}  // namespace vexo::coding
