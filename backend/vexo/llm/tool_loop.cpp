/*
 * Drives a chat model that can call tools: it sends the conversation, streams the answer to the
 * caller, runs the requested tools, appends their results and asks again until an answer needs no
 * more tools or a limit is reached. ToolCallAccumulator joins the streamed fragments of calls;
 * run_tool_loop takes finished calls and first passes them through usable_calls, which repairs
 * cut-off JSON arguments. The conversation is local to one run, whereas the limits are shared by
 * the process. A consumer that leaves or a cancelled stream ends the run, while a failed tool is
 * reported to the model as its result.
 */
#include "vexo/llm/tool_loop.h"

#include <spdlog/spdlog.h>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include "net/log_text.h"
#include "text/text.h"

namespace vexo::llm {

namespace json = boost::json;
namespace asio = boost::asio;

std::string TokenUsage::to_string() const {
  std::string s = "in=" + std::to_string(input_tokens) + ", out=" + std::to_string(output_tokens);
  if (cache_read_tokens != 0) s += ", cache_read=" + std::to_string(cache_read_tokens);
  if (cache_write_tokens != 0) s += ", cache_write=" + std::to_string(cache_write_tokens);
  return s;
}

void report_llm_usage(std::int64_t, std::int64_t, std::int64_t, std::int64_t) {}

json::object ToolDefinition::to_json() const {
  return json::object{
      {"type", "function"},
      {"function",
       json::object{{"name", name}, {"description", description}, {"parameters", parameters}}}};
}

LoopLimits& loop_limits() {
  static LoopLimits limits;
  return limits;
}

// Joins the streamed pieces of a turn's calls. The id is replaced, while name and arguments are
// appended: {"a" and then :1} give {"a":1}. The name is returned once, for the fragment that first
// makes it non-empty, so a caller can announce the tool; it may be only the first part of the
// name.
std::optional<std::string> ToolCallAccumulator::add(std::int64_t index, const std::string* id,
                                                    const std::string* name,
                                                    const std::string* arguments) {
  // The index sizes the vector below, so a huge or negative one must not reach resize().
  if (index < 0 || index > kMaxIndex) {
    spdlog::warn("Ignoring tool call fragment with index {}", index);
    return std::nullopt;
  }
  // Indexes may arrive with gaps: index 2 first makes three slots, and those left unfilled keep
  // empty names, which usable_calls skips.
  if (calls_.size() <= static_cast<std::size_t>(index)) calls_.resize(index + 1);
  ToolCall& c = calls_[index];
  if (id) c.id = *id;
  std::optional<std::string> started;
  if (name) {
    const bool was_empty = c.name.empty();
    c.name += *name;
    if (was_empty && !c.name.empty()) started = c.name;
  }
  if (arguments) c.arguments += *arguments;
  return started;
}

// ---------------------------------------------------------------------------------------------
// try_repair_json

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool parses(std::string_view s) {
  boost::system::error_code ec;
  json::parse(s, ec);
  return !ec;
}

// Removes `,\s*$`.
void drop_trailing_comma(std::string& s) {
  std::size_t e = s.size();
  while (e > 0 && is_space(s[e - 1])) --e;
  if (e > 0 && s[e - 1] == ',') s.erase(e - 1);
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// Whether, from `i`, the text is `"[^"]*"\s*:\s*` followed to the end by an unterminated string
// (`"` then characters that are neither `"` nor `\`, or backslash pairs) or by a run without
// `,`, `}`, `]` and `"`.
bool cut_member_from(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != '"') return false;
  const std::size_t key_end = s.find('"', i + 1);
  if (key_end == std::string_view::npos) return false;
  i = skip_space(s, key_end + 1);
  if (i >= s.size() || s[i] != ':') return false;
  i = skip_space(s, i + 1);
  if (i < s.size() && s[i] == '"') {
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] == '"') return false;
      if (s[j] == '\\') {
        if (j + 1 >= s.size()) return false;
        ++j;
      }
    }
    return true;
  }
  for (std::size_t j = i; j < s.size(); ++j) {
    const char c = s[j];
    if (c == ',' || c == '}' || c == ']' || c == '"') return false;
  }
  return true;
}

// Removes the first `,\s*"key"\s*:\s*<cut value>$`.
void drop_cut_member(std::string& s) {
  for (std::size_t c = s.find(','); c != std::string::npos; c = s.find(',', c + 1)) {
    // Drops the whole member rather than pass on half a value: {"a":1,"b":"x becomes {"a":1. A
    // sole first member has no comma before it and stays for the later steps.
    if (cut_member_from(s, skip_space(s, c + 1))) {
      s.erase(c);
      return;
    }
  }
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Replaces `:\s*(tru|fal|nul|un)[a-z]*\s*$` by ": null".
void null_cut_word(std::string& s) {
  std::size_t e = s.size();
  while (e > 0 && is_space(s[e - 1])) --e;
  std::size_t w = e;
  while (w > 0 && is_lower(s[w - 1])) --w;
  if (w == e) return;
  const std::string_view word(s.data() + w, e - w);
  const bool cut = word.starts_with("tru") || word.starts_with("fal") || word.starts_with("nul") ||
                   word.starts_with("un");
  if (!cut) return;
  std::size_t k = w;
  while (k > 0 && is_space(s[k - 1])) --k;
  if (k == 0 || s[k - 1] != ':') return;
  s.replace(k - 1, std::string::npos, ": null");
}

}  // namespace

// Turns arguments cut off in mid-stream into JSON that parses, or returns nothing. {"a":[1,2 has
// one open bracket and one open brace, so ]} is added. Text that already parses comes back trimmed
// but otherwise unchanged.
std::optional<std::string> try_repair_json(std::string_view raw) {
  std::string s = halvo::text::trimmed(raw);
  if (s.empty()) return std::nullopt;
  if (parses(s)) return s;

  drop_trailing_comma(s);
  drop_cut_member(s);
  null_cut_word(s);

  // An odd count is taken to mean that the text ends inside a string: {"a":"x has three quotes and
  // gets a fourth. A quote right after a backslash is not counted.
  std::size_t quotes = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"' && (i == 0 || s[i - 1] != '\\')) ++quotes;
  }
  if (quotes % 2 == 1) s += '"';
  drop_trailing_comma(s);

  // Braces and brackets inside strings are text, not structure, so counting is suspended between
  // quotes: {"a":"[" needs one brace and no bracket.
  long braces = 0, brackets = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
        ++braces;
        break;
      case '}':
        --braces;
        break;
      case '[':
        ++brackets;
        break;
      case ']':
        --brackets;
        break;
      default:
        break;
    }
  }
  // Brackets close first, which fits a list inside an object; the parse that follows decides
  // whether the result is returned at all.
  if (brackets > 0) s.append(static_cast<std::size_t>(brackets), ']');
  if (braces > 0) s.append(static_cast<std::size_t>(braces), '}');
  if (parses(s)) return s;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The loop

namespace {

// Thrown when the sink reports that nobody reads on, so that the run unwinds even from inside a
// tool. It does not derive from std::exception, so the handler for tool errors cannot mistake it
// for one.
struct Abandoned {};

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_space(c); });
}

json::object assistant_text(const std::string& text) {
  return json::object{{"role", "assistant"}, {"content", text}};
}

// The calls of a turn that may run: named, with arguments that are (or were repaired into) JSON.
std::vector<ToolCall> usable_calls(std::vector<ToolCall> calls, const std::string& finish) {
  std::vector<ToolCall> out;
  for (auto& c : calls) {
    if (c.name.empty()) continue;
    if (is_blank(c.arguments)) {
      spdlog::warn("Skipping tool call '{}' with empty arguments (finish={})",
                   net::log_safe(c.name), net::log_safe(finish));
      continue;
    }
    if (!parses(c.arguments)) {
      auto repaired = try_repair_json(c.arguments);
      if (!repaired) {
        spdlog::warn("Dropping tool call '{}': arguments are not valid JSON: {}",
                     net::log_safe(c.name), net::log_safe(c.arguments, 100));
        continue;
      }
      spdlog::info("Repaired truncated arguments of tool call '{}': {}", net::log_safe(c.name),
                   net::log_safe(c.arguments, 80));
      c.arguments = std::move(*repaired);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Tells whether the coroutine running the loop was itself asked to stop, as opposed to an
// operation inside a tool.
net::awaitable<bool> stream_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

net::awaitable<void> run_tool_loop(const StreamRequest& req, const ModelTurn& turn,
                                   const TextSink& sink) {
  auto emit = [&sink](std::string_view piece) -> net::awaitable<void> {
    if (piece.empty()) co_return;
    if (!co_await sink(piece)) throw Abandoned{};
  };
  auto is_cancelled = [&req] { return req.cancelled_check && req.cancelled_check(); };

  json::array convo;
  convo.reserve(req.messages.size() + 8);
  convo.push_back(json::object{{"role", "system"}, {"content", req.system}});
  for (const auto& m : req.messages) convo.push_back(m);

  int remaining = req.max_tool_calls;
  int turns = 0;
  int continuations = 0;

  TurnEvents events;
  events.text = [&sink](std::string_view t) { return sink(t); };
  events.tool_started = [&sink](std::string_view name) -> net::awaitable<bool> {
    co_return co_await sink("\n\xE2\x8F\xB3 " + std::string(name) + "...\n");
  };

  try {
    while (true) {
      if (is_cancelled()) co_return;
      if (turns >= loop_limits().max_turns) {
        spdlog::warn("Model turn limit reached ({}), stopping tool loop", turns);
        co_return;
      }
      if (turns > 0) co_await emit(kThinkingLine);
      ++turns;

      auto result = co_await turn(convo, events);
      if (!result) co_return;  // the consumer left
      TurnResult& t = *result;

      std::vector<ToolCall> calls = usable_calls(std::move(t.calls), t.finish_reason);

      // A truncated answer with no usable call is put into the conversation so that the model can
      // go on from it. The count is not reset during a run: with a limit of 2, the third such turn
      // ends it.
      if (t.finish_reason == "length" && calls.empty()) {
        if (t.text.empty()) co_return;
        convo.push_back(assistant_text(t.text));
        if (++continuations > loop_limits().max_length_continuations) {
          spdlog::warn("Answer still truncated after {} continuations, stopping",
                       loop_limits().max_length_continuations);
          co_return;
        }
        continue;
      }

      if (calls.empty() || remaining <= 0 || !req.tool_executor) {
        if (!t.text.empty()) convo.push_back(assistant_text(t.text));
        co_return;
      }

      // Lists the usable calls only, so that each listed id gets its tool message below; chat APIs
      // of this form reject a call left unanswered.
      json::array tool_calls;
      for (const auto& c : calls) {
        tool_calls.push_back(
            json::object{{"id", c.id},
                         {"type", "function"},
                         {"function", json::object{{"name", c.name}, {"arguments", c.arguments}}}});
      }
      json::object assistant{{"role", "assistant"}};
      if (t.text.empty()) {
        assistant["content"] = nullptr;
      } else {
        assistant["content"] = t.text;
      }
      assistant["tool_calls"] = std::move(tool_calls);
      convo.push_back(std::move(assistant));

      for (const auto& c : calls) {
        if (is_cancelled()) co_return;
        std::string result_text;
        // May be called more than once for a tool: display text is passed on at once, and the last
        // result given is the one the model sees.
        ToolOutputSink on_output = [&](ToolOutput out) -> net::awaitable<void> {
          if (out.result) result_text = std::move(*out.result);
          co_await emit(out.display);
        };
        try {
          co_await req.tool_executor(c.name, c.arguments, c.id, on_output);
        } catch (const Abandoned&) {
          throw;
        } catch (const ToolCancelled&) {
          result_text = "Tool " + c.name + " was cancelled by user";
        } catch (const boost::system::system_error& e) {
          // The same code can stem from a cancelled tool or a cancelled stream, so it becomes a
          // result here and the check after the handlers decides which it was.
          if (e.code() != asio::error::operation_aborted) {
            result_text = "Error executing " + c.name + ": " + e.what();
          } else {
            result_text = "Tool " + c.name + " was cancelled by user";
          }
        } catch (const std::exception& e) {
          result_text = "Error executing " + c.name + ": " + e.what();
        }
        // A cancellation of the stream itself (not of the tool) ends everything.
        if (co_await stream_cancelled()) {
          throw boost::system::system_error(asio::error::operation_aborted);
        }
        convo.push_back(json::object{
            {"role", "tool"}, {"tool_call_id", c.id}, {"content", std::move(result_text)}});
        // Counted per call but tested between turns: with 2 remaining and 3 calls, all 3 run and
        // the value ends at -1.
        --remaining;
      }

      // Images go in a user message after the tool messages, which must follow the assistant
      // message without a break. They are embedded as data URLs.
      if (req.image_check) {
        auto images = req.image_check();
        if (!images.empty()) {
          json::array parts;
          for (const auto& img : images) {
            parts.push_back(json::object{
                {"type", "image_url"},
                {"image_url",
                 json::object{{"url", "data:" + img.media_type + ";base64," + img.data}}}});
          }
          parts.push_back(json::object{{"type", "text"}, {"text", kScreenshotPrompt}});
          convo.push_back(json::object{{"role", "user"}, {"content", std::move(parts)}});
        }
      }

      if (remaining <= 0) {
        spdlog::warn("Max tool calls reached, stopping tool loop");
        co_return;
      }
    }
  } catch (const Abandoned&) {
    co_return;
  }
}

}  // namespace vexo::llm
