/*
 * Translates one event at a time into the lines a chat client reads, and tells the caller what
 * else to do. The event's type selects a branch, which fills a Step with finished lines, a
 * permission to answer, or the mark that the stream is over. Events that match no branch give an
 * empty Step. State kept between events covers the counters, whether the user's message id was
 * sent and whether the session has been busy. The relay does no network work: the caller sends the
 * lines, answers the permission and stops on `finished`.
 */
#include "vexo/coding/chat_relay.h"

#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "text/text.h"

namespace vexo::coding {

namespace json = boost::json;

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", the bytes C3 A9,
// counts as 1.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A tool part's call id: its callID, else its id, else empty text.
std::string call_id(const json::object& part) {
  std::string id = member_text(part, "callID");
  return id.empty() ? member_text(part, "id") : id;
}

// Truth in the sense of a scripting language: null, false, 0, "", [] and {} are all empty. Only
// the outer value is looked at, so {"input": 0} is not empty.
bool non_empty(const json::value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_object()) return !v->as_object().empty();
  if (v->is_array()) return !v->as_array().empty();
  if (v->is_string()) return !v->as_string().empty();
  if (v->is_bool()) return v->as_bool();
  if (v->is_number()) return v->to_number<double>() != 0;
  return true;
}

}  // namespace

// The reference points into `o` or to a shared empty object, so `o` must outlive it. Because a
// missing member gives an empty object, lookups can be chained without checks in between.
const json::object& member_object(const json::object& o, std::string_view key) {
  static const json::object kEmpty;
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? v->as_object() : kEmpty;
}

std::string member_text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Only a missing or null member gives the fallback; false, 0 and "" are kept as they are.
json::value member_or(const json::object& o, std::string_view key, json::value fallback) {
  const auto* v = o.if_contains(key);
  return v && !v->is_null() ? *v : fallback;
}

// Line feeds inside strings are already escaped by the serializer, so the one added at the end is
// the only raw one and a reader can split on it.
std::string chat_line(const json::object& line) {
  std::string out = halvo::text::ascii_escaped(json::serialize(line));
  out += '\n';
  return out;
}

ChatRelay::Step ChatRelay::handle(const json::object& payload) {
  Step step;
  // Counts every event, including those that yield no line. The log below covers the first five,
  // which shows how a stream starts without a log entry for each delta.
  ++events_;
  const std::string type = member_text(payload, "type");
  const json::object& props = member_object(payload, "properties");
  if (events_ <= 5) spdlog::info("event #{} type={} session={}", events_, type, session_id_);

  if (type == "message.part.delta") {
    const std::string field = member_text(props, "field");
    const std::string delta = member_text(props, "delta");
    if (delta.empty()) return step;
    if (field == "text") {
      // Only answer text is counted, in code points; reasoning is passed on uncounted.
      chars_ += code_points(delta);
      step.lines.push_back(chat_line({{"type", "delta"}, {"delta", delta}}));
    } else if (field == "reasoning") {
      step.lines.push_back(chat_line({{"type", "reasoning_delta"}, {"delta", delta}}));
    }
  } else if (type == "message.part.updated") {
    const json::object& part = member_object(props, "part");
    if (member_text(part, "type") != "tool") return step;
    const json::object& state = member_object(part, "state");
    const std::string status = member_text(state, "status");
    const std::string tool = member_text(part, "tool");
    // Each update with this status yields a line, so a call that reports "running" twice gives two
    // tool_start lines with the same call_id.
    if (status == "running") {
      spdlog::info("tool_start — tool={}", tool);
      step.lines.push_back(chat_line({{"type", "tool_start"},
                                      {"call_id", call_id(part)},
                                      {"tool", tool},
                                      {"input", member_or(state, "input", json::object{})},
                                      {"title", member_or(state, "title", nullptr)}}));
    } else if (status == "completed") {
      // A call is counted when it ends, here or in the error branch, so one that never finishes is
      // not in tool_calls().
      ++tool_calls_;
      step.lines.push_back(chat_line({{"type", "tool_end"},
                                      {"call_id", call_id(part)},
                                      {"tool", tool},
                                      {"input", member_or(state, "input", json::object{})},
                                      {"output", member_or(state, "output", "")},
                                      {"title", member_or(state, "title", "")},
                                      {"time", member_or(state, "time", nullptr)}}));
    } else if (status == "error") {
      ++tool_calls_;
      spdlog::info("tool_error — tool={}", tool);
      step.lines.push_back(chat_line(
          {{"type", "tool_error"}, {"call_id", call_id(part)}, {"tool", tool}, {"error", member_or(state, "error", "")}}));
    }
  } else if (type == "message.updated") {
    const json::object& info = member_object(props, "info");
    const std::string id = member_text(info, "id");
    const std::string role = member_text(info, "role");
    if (id.empty()) return step;
    // Later updates of user messages are dropped, while an assistant message repeats its id line
    // on each update.
    if (role == "user" && !user_message_sent_) {
      user_message_sent_ = true;
      step.lines.push_back(chat_line({{"type", "user_message_id"}, {"opencode_message_id", id}}));
    } else if (role == "assistant") {
      step.lines.push_back(chat_line({{"type", "assistant_message_id"}, {"opencode_message_id", id}}));
      const auto* tokens = info.if_contains("tokens");
      const auto* cost = info.if_contains("cost");
      // Cost is tested for null, not for zero: a cost of 0 still gives a usage line, whereas
      // tokens of {} with no cost give none.
      if (non_empty(tokens) || (cost && !cost->is_null())) {
        step.lines.push_back(chat_line({{"type", "usage"},
                                        {"tokens", tokens ? *tokens : json::value(json::object{})},
                                        {"cost", cost ? *cost : json::value(nullptr)}}));
      }
    }
  } else if (type == "permission.asked") {
    // No line is produced yet. The caller first answers the request, then sends approved_line()
    // once that has succeeded.
    if (auto_approve_) {
      step.approve = AutoApproval{member_text(props, "id"), member_or(props, "permission", nullptr),
                                  member_or(props, "patterns", json::array{})};
    } else {
      step.lines.push_back(chat_line({{"type", "permission_request"},
                                      {"request_id", member_text(props, "id")},
                                      {"permission", member_or(props, "permission", nullptr)},
                                      {"patterns", member_or(props, "patterns", json::array{})},
                                      {"metadata", member_or(props, "metadata", json::object{})}}));
    }
  } else if (type == "question.asked") {
    step.lines.push_back(chat_line({{"type", "question_request"},
                                    {"request_id", member_text(props, "id")},
                                    {"questions", member_or(props, "questions", json::array{})}}));
  } else if (type == "session.status") {
    const json::object& status = member_object(props, "status");
    const std::string kind = member_text(status, "type");
    if (kind == "busy") {
      busy_ = true;
    } else if (kind == "idle") {
      // An idle that arrives before the first busy belongs to an earlier state of the session, and
      // ending on it would close the stream before the answer began. Once set, `busy_` is not
      // reset.
      if (busy_) {
        spdlog::info("session idle — stream complete");
        step.lines.push_back(chat_line({{"type", "done"}}));
        step.finished = true;
      } else {
        spdlog::debug("ignoring stale idle event (busy not yet seen)");
      }
    } else if (kind == "error") {
      // Unlike idle, an error ends the stream whether or not busy was seen.
      step.lines.push_back(chat_line({{"type", "error"}, {"error", member_or(status, "error", "Unknown error")}}));
      step.finished = true;
    }
  }
  return step;
}

std::string ChatRelay::approved_line(const AutoApproval& a) const {
  return chat_line({{"type", "permission_auto_approved"}, {"permission", a.permission}, {"patterns", a.patterns}});
}

}  // namespace vexo::coding
