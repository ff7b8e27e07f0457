/*
 * Shrinks a chat history to an estimated token budget and spots an agent that repeats itself.
 * truncate_messages_to_fit drives the first part: it repairs tool call and answer pairs, returns
 * early when the estimate fits, and otherwise rebuilds the history in three tiers, from one
 * summary of the oldest messages to lightly condensed recent ones. The shortening of tool output
 * rests on find_tool_blocks, whose byte ranges replace_blocks uses to splice in shorter text.
 * LoopDetector is separate: the caller records calls and responses into its bounded queues, then
 * asks is_looping, which leaves them unchanged.
 */
#include "vexo/agent/history.h"

#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>

#include <boost/json/serialize.hpp>

#include "net/log_text.h"
#include "text/text.h"
#include "vexo/agent/py_json.h"
#include "vexo/utils/fuzzy_ratio.h"
#include "vexo/utils/utf8.h"

namespace vexo {

namespace json = boost::json;
using utils::utf8_length;
using utils::utf8_prefix;
using utils::utf8_suffix;

namespace {

// Results of these tools shrink to a one-line placeholder when condense_tool_calls runs with
// strip_ephemeral set.
constexpr std::array<std::string_view, 12> kEphemeralTools = {
    "grep",          "batch",       "read_doc",         "read_file",
    "glob_files",    "web_search",  "read_emails",      "read_memory",
    "read_terminal", "list_directory", "execute_terminal", "safari_get_page_content"};
// As the most frequent name, one of these counts as a loop at 4 of the last 10 calls, where other
// tools need 6.
constexpr std::array<std::string_view, 4> kHighCostTools = {"smart_script", "chrome_open_url",
                                                            "website_scaffold",
                                                            "execute_custom_tool"};

// find_tool_blocks steps over either sign with a fixed 4, so a replacement for one must also take
// four bytes in UTF-8.
constexpr std::string_view kCallSign = "🔧";
constexpr std::string_view kResultSign = "📋";

// ASCII only. A tool name ends at the first other byte, and unless the closing "**" starts there,
// find_tool_blocks passes the block over.
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A fixed ASCII set, independent of the locale. No byte of a multi-byte UTF-8 character is in it,
// so collapse_space can work byte by byte without splitting one.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Every run of white space becomes one blank; the result is trimmed.
std::string collapse_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  for (const char c : s) {
    if (is_space(c)) {
      in_space = true;
      continue;
    }
    // The blank is held back until the next visible character, so a run at the end is never
    // written; the empty check drops a run at the start.
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out += c;
  }
  return out;
}

// Cut to `limit` characters, "..." added when it was longer.
std::string cut_with_dots(const std::string& s, std::size_t limit) {
  // The dots come on top of the limit: a longer text ends up with limit + 3 characters.
  if (utf8_length(s) <= limit) return s;
  return std::string(utf8_prefix(s, limit)) + "...";
}

std::string first_line(std::string_view s) {
  const auto nl = s.find('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(0, nl));
}

// Content as plain text: a string unchanged, null as empty, any other JSON value in serialized
// form.
std::string text_of(const json::value& content) {
  if (content.is_string()) return std::string(content.get_string());
  if (content.is_null()) return {};
  return json::serialize(content);
}

// Sizes in the placeholders are characters of the trimmed body, not bytes. A body of nothing but
// white space gives just the name.
std::string ephemeral_placeholder(const std::string& name, const std::string& body) {
  const std::string r = halvo::text::trimmed(body);
  if (r.empty()) return "[📄 " + name + "]";
  const std::string n = std::to_string(utf8_length(r));
  if (name == "read_file") {
    // The dots are added even when the first line is shorter than 60 characters, since the rest of
    // the body is dropped as well.
    return "[📄 lu: " + std::string(utf8_prefix(first_line(r), 60)) + "... (" + n + "c)]";
  }
  if (name == "read_terminal") return "[📟 terminal: " + n + "c de logs]";
  if (name == "list_directory") {
    int lines = 0;
    std::size_t start = 0;
    // Counts the lines that hold more than white space. The last line has no newline after it, so
    // the loop counts it first and then leaves through the break.
    while (start <= r.size()) {
      const auto nl = r.find('\n', start);
      const std::string_view line(r.data() + start,
                                  (nl == std::string::npos ? r.size() : nl) - start);
      if (!halvo::text::trimmed(line).empty()) ++lines;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return "[📁 " + std::to_string(lines) + " items listés]";
  }
  if (name == "execute_terminal") {
    return "[⚡ exec: " + std::string(utf8_prefix(first_line(r), 40)) + "...]";
  }
  if (name == "safari_get_page_content") return "[🌐 page: " + n + "c]";
  if (name == "web_search") {
    int count = 0;
    // An estimate: each "http" counts as one result, so "https" counts once, and an address that
    // appears twice counts twice.
    for (auto p = r.find("http"); p != std::string::npos; p = r.find("http", p + 4)) ++count;
    return "[🔍 " + std::to_string(count) + " résultats]";
  }
  if (name == "read_memory") return "[🧠 mémoire: " + n + "c]";
  return "[📄 " + name + ": " + n + "c]";
}

// Replaces every tool block of `text` by what `f` makes of it.
template <class F>
std::string replace_blocks(std::string_view text, F&& f) {
  // Relies on the blocks coming in text order without overlap, which find_tool_blocks ensures by
  // resuming each search at the end of the block it just took.
  const auto blocks = find_tool_blocks(text);
  if (blocks.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  for (const auto& b : blocks) {
    out.append(text.substr(pos, b.begin - pos));
    out += f(b);
    pos = b.end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

bool is_ephemeral_tool(std::string_view name) {
  return std::find(kEphemeralTools.begin(), kEphemeralTools.end(), name) != kEphemeralTools.end();
}

bool is_high_cost_tool(std::string_view name) {
  return std::find(kHighCostTools.begin(), kHighCostTools.end(), name) != kHighCostTools.end();
}

std::vector<ToolBlock> find_tool_blocks(std::string_view text) {
  std::vector<ToolBlock> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto call = text.find(kCallSign, pos);
    const auto result = text.find(kResultSign, pos);
    // npos is the largest size_t, so min picks the sign that was found when the other is absent,
    // and gives npos only when both are.
    const std::size_t at = std::min(call, result);
    if (at == std::string_view::npos) break;
    const bool is_call = at == call;
    std::size_t i = at + 4;  // both signs are four bytes
    // Set before the checks below, so that each `continue` resumes just past this sign; otherwise
    // a sign without a proper block would be found again forever.
    pos = at + 4;
    if (text.substr(i, 3) != " **") continue;
    i += 3;
    const std::size_t name_start = i;
    while (i < text.size() && is_word(text[i])) ++i;
    if (i == name_start) continue;
    const std::string_view name = text.substr(name_start, i - name_start);
    // The fence must suit the sign: a call needs the json fence, a result the plain one. Any other
    // pairing is ordinary text.
    const std::string_view opening = is_call ? "**\n```json\n" : "**\n```\n";
    if (text.substr(i, opening.size()) != opening) continue;
    const std::size_t body_start = i + opening.size();
    // The body runs to the first newline followed by three backquotes. That newline belongs to the
    // closing mark, hence the 4 bytes added to reach the end of the block.
    const auto close = text.find("\n```", body_start);
    if (close == std::string_view::npos) continue;
    ToolBlock b;
    b.begin = at;
    b.end = close + 4;
    b.is_call = is_call;
    b.name = std::string(name);
    b.body = std::string(text.substr(body_start, close - body_start));
    out.push_back(std::move(b));
    pos = close + 4;
  }
  return out;
}

int estimate_tokens(std::string_view text) {
  // Dividing by CHARS_PER_TOKEN (2.5) in whole numbers, rounded down: 4 characters give 8 / 5 = 1
  // token, 5 give 2.
  return static_cast<int>(utf8_length(text) * 2 / 5);
}

int estimate_tools_tokens(const std::vector<llm::ToolDefinition>& tools) {
  if (tools.empty()) return 0;
  json::array list;
  for (const auto& t : tools) list.push_back(t.to_json());
  // Measured on the JSON text of the whole list, so the names, keys and punctuation of the
  // definitions count too.
  return estimate_tokens(spaced_json(list, false));
}

// Looks at `content` only. Each image part costs a flat IMAGE_TOKENS, whatever its data; parts of
// other types cost nothing; a message without content still costs the overhead.
int estimate_message_tokens(const json::object& msg) {
  const json::value* content = msg.if_contains("content");
  if (content && content->is_array()) {
    int total = 0;
    for (const auto& part : content->get_array()) {
      if (part.is_string()) {
        total += estimate_tokens(part.get_string());
      } else if (part.is_object()) {
        const auto& p = part.get_object();
        const json::value* type = p.if_contains("type");
        if (type && type->is_string() && type->get_string() == "text") {
          const json::value* t = p.if_contains("text");
          if (t && t->is_string()) total += estimate_tokens(t->get_string());
        } else if (type && type->is_string() && type->get_string() == "image_url") {
          total += IMAGE_TOKENS;
        }
      }
    }
    return total + MESSAGE_OVERHEAD_TOKENS;
  }
  return estimate_tokens(content ? text_of(*content) : std::string()) + MESSAGE_OVERHEAD_TOKENS;
}

std::string extract_message_text(const json::object& msg) {
  const json::value* content = msg.if_contains("content");
  if (!content) return {};
  if (!content->is_array()) return text_of(*content);
  std::string out;
  bool first = true;
  int images = 0;
  for (const auto& part : content->get_array()) {
    if (!part.is_object()) continue;
    const auto& p = part.get_object();
    const json::value* type = p.if_contains("type");
    if (!type || !type->is_string()) continue;
    if (type->get_string() == "text") {
      const json::value* t = p.if_contains("text");
      if (!first) out += ' ';
      first = false;
      if (t && t->is_string()) out += t->get_string();
    } else if (type->get_string() == "image_url") {
      ++images;
    }
  }
  // The count goes last, wherever the images stood. It is the only trace of them once
  // build_condensed_message replaces the parts by this text.
  if (images > 0) out += " [+" + std::to_string(images) + " image(s)]";
  return out;
}

// An empty role, or one that is not a string, also gives "user", so callers can compare the result
// without further checks.
std::string message_role(const json::object& msg) {
  const json::value* r = msg.if_contains("role");
  if (r && r->is_string() && !r->get_string().empty()) return std::string(r->get_string());
  return "user";
}

std::string clean_tool_formatting(std::string_view text) {
  return replace_blocks(text, [](const ToolBlock& b) {
    return std::string(b.is_call ? "[tool]" : "[result]");
  });
}

// With `aggressive` a call keeps only its name and a result becomes "[name→ok]"; otherwise up to
// 100 characters of arguments and 150 of result stay. Text outside the blocks is copied as is, so
// the outcome can still be long and callers cut it themselves.
std::string condense_tool_calls(std::string_view text, bool aggressive, bool strip_ephemeral) {
  if (text.empty()) return std::string(text);
  const std::size_t arg_limit = aggressive ? 40 : 100;
  const std::size_t result_limit = aggressive ? 50 : 150;
  return replace_blocks(text, [&](const ToolBlock& b) -> std::string {
    if (b.is_call) {
      if (aggressive) return "[" + b.name + "]";
      const std::string args = collapse_space(b.body);
      if (args.empty()) return "🔧 " + b.name + "()";
      return "🔧 " + b.name + "(" + cut_with_dots(args, arg_limit) + ")";
    }
    // Tested before `aggressive`, so with both flags set a read_file result still gives its
    // placeholder and not "[read_file→ok]".
    if (strip_ephemeral && is_ephemeral_tool(b.name)) return ephemeral_placeholder(b.name, b.body);
    if (aggressive) return "[" + b.name + "→ok]";
    const std::string r = collapse_space(b.body);
    if (r.empty()) return "📋 " + b.name + ": ok";
    return "📋 " + b.name + ": " + cut_with_dots(r, result_limit);
  });
}

std::string smart_truncate_content(std::string_view text, std::size_t max_chars) {
  const std::size_t n = utf8_length(text);
  if (n <= max_chars) return std::string(text);
  // Too short to be worth two ends: only the start is kept, and the dots exceed the limit by 3.
  if (max_chars < 50) return std::string(utf8_prefix(text, max_chars)) + "...";
  const std::size_t head = max_chars / 4;
  // The 10 leaves space for the 7-character marker. With 60: head 15, tail 35, 57 characters in
  // all.
  const std::size_t tail = max_chars - head - 10;
  return std::string(utf8_prefix(text, head)) + " [...] " + std::string(utf8_suffix(text, tail));
}

std::string summarize_message_brief(const json::object& msg, std::size_t max_chars) {
  const std::string role = message_role(msg);
  const std::string prefix = role == "user" ? "U:" : role == "assistant" ? "A:" : "S:";
  std::string text = collapse_space(clean_tool_formatting(extract_message_text(msg)));
  // Signed, because a small max_chars makes this negative. With 60 and "U:" the room is 57, so a
  // longer text is cut to 54 characters plus the dots, and the whole brief is 60.
  const long long room = static_cast<long long>(max_chars) - static_cast<long long>(prefix.size()) - 1;
  if (static_cast<long long>(utf8_length(text)) > room) {
    text = std::string(utf8_prefix(text, static_cast<std::size_t>(std::max(0LL, room - 3)))) + "...";
  }
  return prefix + " " + text;
}

// Starts from an empty object, so of the source only the role and the fields that tie calls to
// answers survive; other fields are dropped.
json::object build_condensed_message(const json::object& source, const std::string& content) {
  json::object out;
  out["role"] = message_role(source);
  out["content"] = content;
  const std::string role = message_role(source);
  if (role == "assistant") {
    const json::value* calls = source.if_contains("tool_calls");
    if (calls && calls->is_array() && !calls->get_array().empty()) {
      out["tool_calls"] = *calls;
      // A message that only calls tools carries null as its content instead of an empty string.
      if (content.empty()) out["content"] = nullptr;
    }
  } else if (role == "tool") {
    if (const json::value* id = source.if_contains("tool_call_id")) out["tool_call_id"] = *id;
    if (const json::value* name = source.if_contains("name")) out["name"] = *name;
  }
  return out;
}

namespace {

// One pair for each call object, in order; a missing id gives an empty string and a missing name
// "?".
std::vector<std::pair<std::string, std::string>> call_ids_and_names(const json::object& msg) {
  std::vector<std::pair<std::string, std::string>> out;
  const json::value* calls = msg.if_contains("tool_calls");
  if (!calls || !calls->is_array()) return out;
  for (const auto& c : calls->get_array()) {
    if (!c.is_object()) continue;
    std::string id, name = "?";
    if (const json::value* v = c.get_object().if_contains("id"); v && v->is_string()) {
      id = std::string(v->get_string());
    }
    if (const json::value* f = c.get_object().if_contains("function"); f && f->is_object()) {
      if (const json::value* n = f->get_object().if_contains("name"); n && n->is_string()) {
        name = std::string(n->get_string());
      }
    }
    out.emplace_back(std::move(id), std::move(name));
  }
  return out;
}

}  // namespace

// Two passes, since whether a call is answered is known only after the whole list has been read.
// Each input message yields exactly one output message, so a list that is not empty stays so.
json::array sanitize_tool_messages(const json::array& messages) {
  std::set<std::string> open;
  json::array first;
  first.reserve(messages.size());
  for (const auto& v : messages) {
    if (!v.is_object()) {
      first.push_back(v);
      continue;
    }
    const auto& m = v.get_object();
    const std::string role = message_role(m);
    if (role == "assistant") {
      for (const auto& [id, name] : call_ids_and_names(m)) open.insert(id);
      first.push_back(v);
    } else if (role == "tool") {
      std::string id;
      if (const json::value* t = m.if_contains("tool_call_id"); t && t->is_string()) {
        id = std::string(t->get_string());
      }
      // Erasing the id uses up the call: a second answer with the same id, or one that comes
      // before its call, is treated as an orphan.
      if (open.erase(id) > 0) {
        first.push_back(v);
        continue;
      }
      std::string name = "tool";
      if (const json::value* n = m.if_contains("name"); n && n->is_string()) {
        name = std::string(n->get_string());
      }
      const std::string content = extract_message_text(m);
      // The orphan becomes a system note, so up to 200 characters of its content stay readable
      // without a call to refer to.
      first.push_back(json::object{
          {"role", "system"},
          {"content", "[Previous " + name + " result: " + cut_with_dots(content, 200) + "]"}});
    } else {
      first.push_back(v);
    }
  }
  json::array out;
  out.reserve(first.size());
  for (auto& v : first) {
    if (!v.is_object() || message_role(v.get_object()) != "assistant") {
      out.push_back(std::move(v));
      continue;
    }
    const auto calls = call_ids_and_names(v.get_object());
    // What is left in `open` was never answered. One such id among the calls is enough for the
    // message to lose its tool_calls field.
    const bool dangling = std::any_of(calls.begin(), calls.end(),
                                      [&](const auto& c) { return open.count(c.first) > 0; });
    if (!dangling) {
      out.push_back(std::move(v));
      continue;
    }
    json::object copy = v.get_object();
    copy.erase("tool_calls");
    std::string names;
    for (const auto& [id, name] : calls) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    const json::value* c = copy.if_contains("content");
    const std::string old = c ? text_of(*c) : std::string();
    // Trimming removes the leading newline when there was no content: a null content gives just
    // "[Called: read_file]".
    copy["content"] = halvo::text::trimmed(old + "\n[Called: " + names + "]");
    out.push_back(std::move(copy));
  }
  return out;
}

json::array truncate_messages_to_fit(const json::array& messages, int system_tokens,
                                     int max_tokens) {
  if (messages.empty()) return messages;
  // Done before any measuring, so that even a history that fits is returned in its repaired form.
  const json::array repaired = sanitize_tool_messages(messages);
  // Computed in long long and allowed to go negative: a limit of 80000 with 76000 of fixed costs
  // leaves -1000 after the reserve of 5000.
  const long long available =
      static_cast<long long>(max_tokens) - system_tokens - ANSWER_RESERVE_TOKENS;
  if (available <= 0) {
    spdlog::warn("Fixed costs too high ({} tokens of {}), keeping only the last message",
                 system_tokens, max_tokens);
    return json::array{repaired.back()};
  }
  long long total = 0;
  for (const auto& m : repaired) {
    if (m.is_object()) total += estimate_message_tokens(m.get_object());
  }
  if (total <= available) return repaired;

  // Elements that are not objects are read as an empty message: role "user", no text.
  static const json::object kEmpty;
  auto obj = [](const json::value& v) -> const json::object& {
    return v.is_object() ? v.get_object() : kEmpty;
  };
  const std::size_t n = repaired.size();
  // The tiers are filled from the end: the last 6 messages, up to 3 before them, then the rest. 10
  // messages split into 1 old, 3 middle and 6 recent; with 9 there is no old tier.
  const std::size_t recent = std::min<std::size_t>(KEEP_RECENT_MESSAGES, n);
  const std::size_t middle = std::min<std::size_t>(3, n - recent);
  const std::size_t old = n - recent - middle;
  long long used = 0;
  json::array result;

  if (old > 0) {
    std::vector<std::string> briefs;
    for (std::size_t i = 0; i < old; ++i) briefs.push_back(summarize_message_brief(obj(repaired[i]), 60));
    auto join = [](const std::vector<std::string>& parts) {
      std::string s;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) s += '\n';
        s += parts[i];
      }
      return s;
    };
    std::string text = join(briefs);
    // A fifth of the budget, at most 200 tokens, turned into characters: 400 available gives 80
    // tokens, or 200 characters.
    const auto limit = static_cast<std::size_t>(
        static_cast<double>(std::min<long long>(200, floor_div(available, 5))) * CHARS_PER_TOKEN);
    // Up to four briefs are kept whole even above the limit, as they come to at most 4 * 60 + 3 =
    // 243 characters.
    if (utf8_length(text) > limit && briefs.size() > 4) {
      text = join({briefs[0], briefs[1], "[...]", briefs.back()});
      if (utf8_length(text) > limit) text = std::string(utf8_prefix(text, limit)) + "...";
    }
    if (!halvo::text::trimmed(text).empty()) {
      json::object m{{"role", "system"},
                     {"content", "📜 Historique (" + std::to_string(old) + " msgs):\n" + text}};
      used += estimate_message_tokens(m);
      result.push_back(std::move(m));
    }
  }

  if (middle > 0) {
    // The middle tier shares a quarter of what the summary left. With 3000 available and 37 used,
    // 2963 / 4 = 740, and 740 / 3 = 246 tokens each. The floor of 80 also covers very small
    // budgets.
    const long long budget =
        std::max<long long>(80, floor_div(floor_div(available - used, 4), static_cast<long long>(middle)));
    const auto chars = static_cast<std::size_t>(static_cast<double>(budget) * CHARS_PER_TOKEN);
    for (std::size_t i = old; i < old + middle; ++i) {
      const auto& src = obj(repaired[i]);
      std::string text = condense_tool_calls(extract_message_text(src), true, true);
      if (utf8_length(text) > chars) text = smart_truncate_content(text, chars);
      json::object m = build_condensed_message(src, text);
      used += estimate_message_tokens(m);
      result.push_back(std::move(m));
    }
  }

  for (std::size_t k = 0; k < recent; ++k) {
    const auto& src = obj(repaired[n - recent + k]);
    // The last two messages keep their tool results in shortened form, as the model is likely
    // still working with them; in the four before, ephemeral results become placeholders.
    const bool last_two = k + 2 >= recent;
    std::string text = condense_tool_calls(extract_message_text(src), false, !last_two);
    long long cost = estimate_tokens(text) + MESSAGE_OVERHEAD_TOKENS;
    // Messages are added oldest first, so it is the later ones that meet a spent budget. The first
    // entry of the result is never cut here.
    if (used + cost > available && result.size() > 1) {
      // Holds back 50 tokens as a margin. With 199 tokens left, 149 * 2.5 gives 372 characters. At
      // 150 or fewer the message goes in uncut, and the loop below has to make up for it.
      const auto room = static_cast<long long>(static_cast<double>(available - used - 50) * CHARS_PER_TOKEN);
      if (room > 150) {
        text = smart_truncate_content(text, static_cast<std::size_t>(room));
        cost = estimate_tokens(text) + MESSAGE_OVERHEAD_TOKENS;
      }
    }
    result.push_back(build_condensed_message(src, text));
    used += cost;
  }

  // Drops entries just after the first one, which is the summary when there is an old tier. It
  // stops at recent + 1 entries, so the recent messages stay even when they alone exceed the
  // budget.
  while (used > available && result.size() > recent + 1) {
    used -= estimate_message_tokens(obj(result[1]));
    result.erase(result.begin() + 1);
  }
  // Needed again: the loop above may have removed a call and kept its answer, or the old tier may
  // have swallowed one half of a pair.
  return sanitize_tool_messages(result);
}

// Keeps a short SHA-256 fingerprint in place of the arguments, so long ones take no space in the
// queue. The raw bytes are hashed: the same JSON with other spacing counts as different arguments.
void LoopDetector::record_tool_call(std::string_view name, std::string_view arguments) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(arguments.data()), arguments.size(), digest);
  // 12 digits and the terminator. Each snprintf writes two digits and a zero byte that the next
  // one overwrites; the last zero lands in hex[12].
  char hex[13];
  for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  calls_.emplace_back(std::string(name), std::string(hex, 12));
  while (calls_.size() > LOOP_TOOL_HISTORY_SIZE) calls_.pop_front();
}

void LoopDetector::record_response(std::string_view text) {
  // Only the first 200 characters are kept, so two long responses that differ later on count as
  // alike.
  responses_.emplace_back(utf8_prefix(text, 200));
  while (responses_.size() > LOOP_RESPONSE_HISTORY_SIZE) responses_.pop_front();
}

// Three rules, checked in turn: the same call three times running, one tool dominating the last 10
// calls, two similar responses in a row. It does not count its own verdicts; the caller does that
// through record_detection.
bool LoopDetector::is_looping() const {
  if (calls_.size() >= LOOP_REPEAT_THRESHOLD) {
    const auto& last = calls_.back();
    bool same = true;
    for (std::size_t i = calls_.size() - LOOP_REPEAT_THRESHOLD; i < calls_.size(); ++i) {
      if (calls_[i] != last) same = false;
    }
    if (same) {
      spdlog::warn("Loop detected: {} called {} times in a row with the same arguments",
                   net::log_safe(last.first), LOOP_REPEAT_THRESHOLD);
      return true;
    }
  }
  if (calls_.size() >= LOOP_SAME_TOOL_WINDOW) {
    // A vector rather than a map, because the order decides ties: max_element returns the first of
    // equal counts, so the tool seen earliest in the window wins.
    std::vector<std::pair<std::string, int>> counts;  // in first-occurrence order
    for (std::size_t i = calls_.size() - LOOP_SAME_TOOL_WINDOW; i < calls_.size(); ++i) {
      auto it = std::find_if(counts.begin(), counts.end(),
                             [&](const auto& c) { return c.first == calls_[i].first; });
      if (it == counts.end()) {
        counts.emplace_back(calls_[i].first, 1);
      } else {
        ++it->second;
      }
    }
    const auto top = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    });
    if (top->second >= LOOP_SAME_TOOL_THRESHOLD) {
      spdlog::warn("Loop detected: {} called {} times in the last {} calls",
                   net::log_safe(top->first), top->second, LOOP_SAME_TOOL_WINDOW);
      return true;
    }
    // Only the most frequent tool is examined, so 4 calls of a high-cost tool behind 5 of another
    // do not count as a loop.
    if (is_high_cost_tool(top->first) && top->second >= LOOP_HIGH_COST_THRESHOLD) {
      spdlog::warn("Loop detected: high-cost tool {} called {} times in the last {} calls",
                   net::log_safe(top->first), top->second, LOOP_SAME_TOOL_WINDOW);
      return true;
    }
  }
  if (responses_.size() >= 2) {
    const auto& a = responses_[responses_.size() - 2];
    const auto& b = responses_.back();
    // Empty responses are left out, since two of them, as in turns that only call tools, would
    // otherwise pass for a repetition.
    if (!a.empty() && !b.empty()) {
      const double ratio = utils::similarity_ratio(a, b);
      if (ratio > LOOP_SIMILARITY_THRESHOLD) {
        spdlog::warn("Loop detected: two consecutive responses {:.0f}% similar", ratio * 100);
        return true;
      }
    }
  }
  return false;
}

// Leaves detections_ alone, so the count towards should_force_stop carries on across resets.
void LoopDetector::reset() {
  calls_.clear();
  responses_.clear();
}

}  // namespace vexo
