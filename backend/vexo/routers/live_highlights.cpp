// Highlights of a running meeting: the client sends the whole transcript so far, the language
// model lists every notable point and suggested action it sees, grouped by topic, and each
// highlight and group gets an id computed from its content, so that a client polling again
// recognises what it already shows. Nothing is kept between requests.
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/client.h"
#include "net/log_text.h"
#include "net/runtime.h"
#include "net/validate.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/llm/cloud.h"
#include "vexo/llm/llm_client.h"
#include "vexo/routers/body_checks.h"
#include "vexo/routers/common.h"
#include "vexo/routers/model_json.h"
#include "vexo/routers/recap.h"
#include "vexo/utils/utf8.h"

namespace vexo::routers::recap {
namespace json = boost::json;

namespace {

// Measured in utils::utf8_length units, not bytes, with one extra per line for its newline. The
// ellipsis line put in front of a shortened transcript is not counted.
constexpr std::size_t kTranscriptBudget = 12000;
constexpr int kMaxTokens = 1500;
constexpr double kTemperature = 0.2;
constexpr auto kGatewayTimeout = std::chrono::seconds(60);
constexpr const char* kGeneralTopic = "General";
constexpr const char* kEllipsis = "\u2026";

// The keys asked for here (groups, topic, points, text, at, suggestions) are the ones
// Walk::grouped reads, and the `[L<n>]` prefix is the one format_transcript writes. Change either
// side together with the other.
constexpr const char* kSystemPrompt =
    R"(You continuously extract notable items from an ongoing meeting transcript and organise them into topical groups. The transcript may be in any language. Reply with ONLY a valid JSON object, no surrounding text, no Markdown fences.

The transcript is presented as numbered lines like `[L12] Me: …`.

Expected format:
{"groups": [
  {"topic": "Short topic label",
   "points": [
     {"text": "Point text", "at": 12, "suggestions": [{"text": "Action 1", "at": 13}]},
     {"text": "Another point", "at": 15}
   ]}
]}

Rules:
- Cluster related items under a short topic label (≤ 40 chars, same language as transcript). Re-use the same label across calls when the topic recurs — stable wording lets the UI keep the section in place.
- "point" = topic raised, idea, decision, fact, number, deadline, participant introducing themselves, opening context.
- "suggestion" = concrete action to propose to the user (follow-up, reminder, message draft, information lookup, note to capture).
- Each point may carry 0+ suggestions that are DIRECT follow-ups to that specific point. Place a suggestion under the point it answers; if no point fits, leave it under its topic as a standalone point of kind "suggestion" instead — never invent a fake parent.
- Every point AND every suggestion MUST include `"at": <int>` — the line number (from the `[L<n>]` prefix) of the transcript line that justifies it. For an item that spans multiple lines, use the last (latest) supporting line. Do not invent line numbers; only cite lines that exist in the input.
- Write every topic, point, and suggestion in the SAME language as the transcript, concise (≤ 140 chars), active voice.
- Be GENEROUS: even an introduction exchange or an open question deserves a point. Only return an empty list as a last resort (near-empty transcript or isolated greeting).
- Do not echo the transcript verbatim. No preamble, no meta.
- Always return ALL relevant highlights visible in the transcript (the client dedupes by stable ID).)";

struct Labels {
  const char* language;
  const char* me;
  const char* other;
};
// Order matters for the first entry: labels_of falls back to it.
constexpr std::array<Labels, 6> kLabels = {{{"fr", "Moi", "Autre"},
                                            {"en", "Me", "Other"},
                                            {"es", "Yo", "Otro"},
                                            {"de", "Ich", "Andere"},
                                            {"it", "Io", "Altro"},
                                            {"pt", "Eu", "Outro"}}};

// The comparison is exact, so "EN" or "en-US" matches no row and gets the labels of the first one.
// The returned reference points into the constant table and stays valid.
const Labels& labels_of(std::string_view language) {
  for (const auto& l : kLabels)
    if (language == l.language) return l;
  return kLabels[0];
}

// ---------------------------------------------------------------------------------------------
// Times: microseconds since the epoch, written as ISO 8601 in UTC.

using Micros = std::int64_t;

// Years 1 to 9999, as ISO 8601 can write them.
constexpr Micros kMinMicros = -62135596800LL * 1000000;
constexpr Micros kMaxMicros = 253402300799LL * 1000000 + 999999;

// Splits the time into whole seconds and a fraction that must not be negative. C++ division rounds
// toward zero, so times before 1970 need a correction: -1 gives secs 0 and frac -1, which become
// secs -1 and frac 999999, written as 1969-12-31T23:59:59.999999+00:00.
std::string iso_of(Micros us) {
  Micros secs = us / 1000000;
  Micros frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // A whole second is written without a fraction, so the length of the text varies between
  // results.
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out += buf;
  }
  return out + "+00:00";
}

// A line's time in milliseconds, when ISO 8601 can write it.
std::optional<Micros> micros_of_ms(std::int64_t ms) {
  // The limits are divided rather than ms multiplied, so a huge value from the client is refused
  // before `ms * 1000` could overflow.
  if (ms < kMinMicros / 1000 || ms > kMaxMicros / 1000) return std::nullopt;
  return ms * 1000;
}

// ---------------------------------------------------------------------------------------------
// The transcript as the model reads it.

struct Formatted {
  std::string text;
  std::map<std::int64_t, std::int64_t> line_ms;  // line number → ts_ms
};

// Numbers the lines the model may cite and records the time of each number, so that Walk::time_of
// can turn a citation back into a time. Expects checked input: get_object, get_string and at()
// throw on a wrong type or an absent key, so a line without a time still needs a ts_ms entry, for
// example null.
Formatted format_transcript(const json::array& lines, std::string_view language) {
  const Labels& labels = labels_of(language);
  Formatted out;
  std::vector<std::string> rendered;
  std::vector<std::size_t> lengths;
  std::size_t size = 0;
  std::int64_t number = 0;
  for (const auto& v : lines) {
    const auto& line = v.get_object();
    const std::string_view text = halvo::text::trim(line.at("text").get_string());
    // Blank lines are skipped before counting, so numbers follow the lines shown and not the
    // positions in the request: "hi", " ", "ok" become L1 and L2.
    if (text.empty()) continue;
    ++number;
    const bool mine = line.at("source").get_string() == "me";
    std::string r = "[L" + std::to_string(number) + "] " + (mine ? labels.me : labels.other) +
                    ": " + std::string(text);
    // Times are kept for lines that the budget later cuts off as well. The numbers do not shift
    // when old lines are cut, so the map stays right for what remains.
    if (const auto& ts = line.at("ts_ms"); ts.is_int64()) out.line_ms[number] = ts.get_int64();
    lengths.push_back(utils::utf8_length(r) + 1);
    size += lengths.back();
    rendered.push_back(std::move(r));
  }
  std::size_t first = 0;
  if (size > kTranscriptBudget) {
    // The newest whole lines that fit, behind an ellipsis line.
    std::size_t sum = 0;
    // Steps back from the newest line while the sum stays within the budget. With lengths 5000,
    // 6000 and 4000, oldest first, the sum goes 4000, then 10000, and 15000 would be too much, so
    // the text starts at the second line. Lines are kept whole so that no `[L<n>]` prefix is lost.
    first = rendered.size();
    while (first > 0 && sum + lengths[first - 1] <= kTranscriptBudget) sum += lengths[--first];
    out.text = std::string(kEllipsis) + "\n";
  }
  for (std::size_t i = first; i < rendered.size(); ++i) {
    // Newlines go between lines and not after the last one; live_highlights adds its own before
    // the closing fence.
    if (i > first) out.text += '\n';
    out.text += rendered[i];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The gateway's answer.

// A failure of the model call; its message follows "live-highlights LLM call failed: ".
class CallFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text pieces of an event stream's data lines.
std::string assemble_sse(std::string_view body) {
  // Reads the body line by line and appends what the first choice of each event holds. Events that
  // do not decode or have another shape are skipped, so a damaged stream still yields its readable
  // pieces. The pieces are joined untrimmed because their leading and trailing spaces belong to
  // the text.
  std::string out;
  while (!body.empty()) {
    const auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // find gives npos on a last line without a newline. The line then takes the rest of the body,
    // and the body becomes empty, which ends the loop.
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.substr(0, 5) != "data:") continue;
    const std::string_view data = halvo::text::trim(line.substr(5));
    if (data.empty() || data == "[DONE]") continue;
    const auto v = decode_leading_value(data);
    if (!v || !v->is_object()) continue;
    const auto* choices = v->get_object().if_contains("choices");
    if (!choices || !choices->is_array() || choices->get_array().empty()) continue;
    const auto& first = choices->get_array().front();
    if (!first.is_object()) continue;
    const auto& choice = first.get_object();
    if (const auto* delta = choice.if_contains("delta"); delta && delta->is_object()) {
      const auto* content = delta->get_object().if_contains("content");
      if (content && content->is_string()) {
        out += content->get_string();
        // Leaves the event here so that a choice holding both a delta and a message does not add
        // its text twice.
        continue;
      }
      if (content && content->is_array()) {
        for (const auto& part : content->get_array()) {
          const auto* text = part.is_object() ? part.get_object().if_contains("text") : nullptr;
          if (text && text->is_string()) out += text->get_string();
        }
        continue;
      }
    }
    // Reached when the delta has no string or list as content, as in an event that carries the
    // whole message at once.
    if (const auto* message = choice.if_contains("message"); message && message->is_object()) {
      const auto* content = message->get_object().if_contains("content");
      if (content && content->is_string()) out += content->get_string();
    }
  }
  return out;
}

// The `text` of the parts whose `type` is one of `types`, joined and trimmed.
std::string joined_parts(const json::array& parts, std::initializer_list<std::string_view> types) {
  std::string out;
  for (const auto& part : parts) {
    if (!part.is_object()) continue;
    const auto& o = part.get_object();
    const auto* type = o.if_contains("type");
    const auto* text = o.if_contains("text");
    if (!type || !type->is_string() || !text || !text->is_string()) continue;
    for (auto t : types) {
      if (type->get_string() == t) {
        out += text->get_string();
        break;
      }
    }
  }
  return std::string(halvo::text::trim(out));
}

// The answer text of a chat completion in any of the shapes gateways give it.
std::optional<std::string> completion_text(const json::value& answer) {
  // Shapes are tried from the most to the least specific, and the first match wins. A string as
  // message content is returned even when empty, which counts as an answer; a list of parts that
  // gives no text falls through to the next shape. Nothing is returned when no shape fits, and
  // ask_gateway turns that into CallFailed.
  if (answer.is_string()) return std::string(answer.get_string());
  if (!answer.is_object()) return std::nullopt;
  const auto& o = answer.get_object();
  if (const auto* choices = o.if_contains("choices");
      choices && choices->is_array() && !choices->get_array().empty() &&
      choices->get_array().front().is_object()) {
    const auto& choice = choices->get_array().front().get_object();
    if (const auto* message = choice.if_contains("message"); message && message->is_object()) {
      const auto* content = message->get_object().if_contains("content");
      if (content && content->is_string()) return std::string(content->get_string());
      if (content && content->is_array()) {
        std::string text = joined_parts(content->get_array(), {"text", "output_text"});
        if (!text.empty()) return text;
      }
    }
    if (const auto* text = choice.if_contains("text"); text && text->is_string()) {
      return std::string(text->get_string());
    }
  }
  if (const auto* content = o.if_contains("content")) {
    if (content->is_array()) {
      std::string text = joined_parts(content->get_array(), {"text"});
      if (!text.empty()) return text;
    } else if (content->is_string()) {
      return std::string(content->get_string());
    }
  }
  // Last resort: top-level fields holding plain text. Empty strings are passed over here, so
  // {"text": "", "output": "x"} gives "x".
  for (const char* key : {"text", "output", "completion", "answer"}) {
    const auto* v = o.if_contains(key);
    if (v && v->is_string() && !v->get_string().empty()) return std::string(v->get_string());
  }
  return std::nullopt;
}

// Sends one chat completion and returns the answer as raw text, whatever form the body came in.
// The message is taken by value so that the coroutine owns it across its suspensions. Failures
// found here are thrown as CallFailed, which live_highlights turns into a 502.
net::awaitable<std::string> ask_gateway(std::string user_message) {
  auto& link = llm::cloud();
  // Availability, base URL and headers are checked before the request is built, so a missing
  // session ends with its own message and no call to the model.
  if (!link.is_orbek_proxy_available()) {
    throw CallFailed("Orbek proxy not available (not authenticated or no org cached)");
  }
  const auto base = link.orbek_base_url();
  if (!base || base->empty()) throw CallFailed("Orbek base URL unavailable");
  const auto auth = co_await link.orbek_auth_headers();
  if (!auth.contains("Authorization")) {
    throw CallFailed("Orbek auth unavailable (no Supabase JWT)");
  }
  json::array messages;
  messages.push_back(json::object{{"role", "system"}, {"content", kSystemPrompt}});
  messages.push_back(json::object{{"role", "user"}, {"content", std::move(user_message)}});
  net::ClientRequest req;
  req.method = "POST";
  req.url = *base + "/chat/completions";
  for (const auto& [name, value] : auth) req.headers.set(name, value);
  req.headers.set("Content-Type", "application/json");
  req.body = json::serialize(json::object{{"model", llm::to_tarnix(config::settings().DEFAULT_MODEL)},
                                          {"messages", std::move(messages)},
                                          {"temperature", kTemperature},
                                          {"max_tokens", kMaxTokens},
                                          {"stream", false}});
  req.timeout = kGatewayTimeout;
  const auto res = co_await net::http_client().fetch(std::move(req));
  if (res.status >= 400) {
    // The body is cut to its head because this message ends up in the log and in the error sent to
    // the client.
    throw CallFailed("orbek /chat/completions " + std::to_string(res.status) + ": " +
                     text_head(res.body, 300));
  }
  const std::string type = halvo::text::ascii_lower(res.headers.get("content-type").value_or(""));
  const std::string_view leading = halvo::text::trim(res.body);
  // An event stream is accepted although the request asks for `stream: false`. The body's own
  // start is checked too, so a stream sent under another content type is still recognised.
  if (type.find("text/event-stream") != std::string::npos || leading.substr(0, 5) == "data:") {
    co_return assemble_sse(res.body);
  }
  // A body not declared as JSON is taken as the model's text itself; extract_payload later looks
  // for the JSON inside it.
  if (type.find("application/json") == std::string::npos) co_return res.body;
  boost::system::error_code ec;
  // With an error_code, parse reports bad input through ec instead of throwing, so ec must be
  // checked before parsed is used.
  const json::value parsed = json::parse(res.body, ec);
  if (ec) throw CallFailed("non-JSON body from orbek proxy: " + ec.message());
  auto text = completion_text(parsed);
  if (!text) {
    throw CallFailed("unexpected chat-completions shape: " +
                     text_head(json::serialize(parsed), 300));
  }
  co_return std::move(*text);
}

// ---------------------------------------------------------------------------------------------
// The payload: one JSON object or list in the answer.

struct PayloadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Finds the JSON even when the model wraps it in prose. The first '{' and the first '[' are the
// candidates, tried in order of position so that an outer list is not mistaken for its first
// object. In `Sure [ok] {"groups": []}` the '[' at 5 does not decode, so the '{' at 10 is used.
// Starting at a bracket also means the result is an object or a list, which shape_of relies on.
json::value extract_payload(std::string_view answer) {
  const std::string_view text = strip_code_fence(answer);
  std::vector<std::size_t> starts;
  for (char c : {'{', '['}) {
    if (const auto at = text.find(c); at != std::string_view::npos) starts.push_back(at);
  }
  std::sort(starts.begin(), starts.end());
  for (const auto at : starts) {
    if (auto v = decode_leading_value(text.substr(at))) return std::move(*v);
  }
  throw PayloadError("no JSON object or array found in highlights response");
}

// ---------------------------------------------------------------------------------------------
// Walking the payload into highlights and groups.

// The first of `keys` whose value is given (not null, false, zero or empty).
const json::value* first_given(const json::object& o, std::initializer_list<const char*> keys) {
  // An empty value does not hide a later key: {"text": "", "content": "x"} gives "x". The pointer
  // leads into the object passed in and is valid as long as that object is.
  for (const char* k : keys) {
    const auto* v = o.if_contains(k);
    if (v && config::truthy(*v)) return v;
  }
  return nullptr;
}

// A value as text: a text as it is, anything else as its JSON.
std::string as_text(const json::value* v) {
  // An absent value becomes an empty text, which push refuses and normalize_kind reads as "point".
  // A number such as 42 becomes "42".
  if (!v) return {};
  if (v->is_string()) return std::string(v->get_string());
  return json::serialize(*v);
}

// Reduces the model's wording to the two kinds the reply uses: " Task " becomes "suggestion", and
// an unknown or empty kind becomes "point". This must happen before push, because the kind is part
// of the hashed id and synonyms would otherwise give one text several ids.
std::string normalize_kind(std::string_view kind) {
  static constexpr std::array<std::string_view, 6> kSuggestions = {
      "task", "todo", "action", "followup", "suggestion", "follow-up"};
  const std::string k = halvo::text::ascii_lower(halvo::text::trim(kind));
  for (auto s : kSuggestions)
    if (k == s) return "suggestion";
  return "point";
}

// The line an entry cites ("at", "line" or "ref": 12, "L12", "#12", "L#12").
std::optional<std::int64_t> line_ref(const json::object& o) {
  const auto* ref = first_given(o, {"at", "line", "ref"});
  if (!ref || ref->is_bool()) return std::nullopt;
  if (ref->is_int64()) {
    const auto n = ref->get_int64();
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  if (ref->is_uint64()) return std::nullopt;  // beyond any line number
  // A number with a fraction part, such as 12.0, ends here as well: citations are taken as
  // integers or as text.
  if (!ref->is_string()) return std::nullopt;
  std::string_view s = halvo::text::trim(ref->get_string());
  while (!s.empty() && (s.front() == 'L' || s.front() == 'l')) s.remove_prefix(1);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  // Eighteen digits fit in 64 signed bits, so the loop below cannot overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    // One foreign character refuses the whole citation: "L12" gives 1, then 1 * 10 + 2 = 12, but
    // "12-14" gives nothing.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n > 0 ? std::optional(n) : std::nullopt;
}

// Keeps the first 6 bytes of the digest as 12 hex digits; a byte 0xa7 is written "a7". The ids
// live on in the client between requests, so changing the hash, the length or the hashed prefixes
// makes known highlights look new.
std::string sha1_hex12(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 6; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

// Collects highlights and groups from one payload: run comes first, then the results are read. It
// keeps a reference to line_ms, so the Formatted it came from must outlive it.
class Walk {
 public:
  Walk(Micros request_time, const std::map<std::int64_t, std::int64_t>& line_ms)
      : request_time_(request_time), line_ms_(line_ms) {}

  void run(const json::value& payload) {
    const json::array* groups = nullptr;
    if (payload.is_object()) {
      const auto* g = payload.get_object().if_contains("groups");
      if (g && g->is_array()) groups = &g->get_array();
    }
    // A "groups" list decides the shape even when it is empty; flat is for payloads without such a
    // list.
    if (groups) {
      for (const auto& entry : *groups) grouped(entry);
    } else {
      flat(payload);
    }
  }

  json::array highlights() const { return highlights_; }
  // A group is dated by its earliest highlight, or by the request time when it has none. Groups
  // without highlights are listed too.
  json::array groups() const {
    json::array out;
    for (const auto& g : groups_) {
      out.push_back(json::object{
          {"id", g.id},
          {"topic", g.topic},
          {"created_at", g.earliest_ms ? iso_of(*g.earliest_ms * 1000) : iso_of(request_time_)}});
    }
    return out;
  }
  std::int64_t dropped() const { return dropped_; }

 private:
  struct Group {
    std::string id;
    std::string topic;
    std::optional<std::int64_t> earliest_ms;
  };

  // The fallback applies when the entry cites nothing readable, when the number is unknown or its
  // line had no time, and when that time is outside the years iso_of can write. A wrong citation
  // thus costs precision but not the highlight.
  Micros time_of(const json::object& entry, Micros fallback) const {
    if (const auto line = line_ref(entry)) {
      if (const auto it = line_ms_.find(*line); it != line_ms_.end()) {
        if (const auto us = micros_of_ms(it->second)) return *us;
      }
    }
    return fallback;
  }

  // Labels that differ in ASCII case or outer spaces share one group, so "Budget" and "budget "
  // meet, and the first spelling is the one shown. An index is returned because a reference into
  // groups_ could dangle once the vector grows.
  std::size_t add_group(std::string_view topic) {
    const std::string trimmed(halvo::text::trim(topic));
    const std::string id = sha1_hex12("group::" + halvo::text::ascii_lower(trimmed));
    for (std::size_t i = 0; i < groups_.size(); ++i)
      if (groups_[i].id == id) return i;
    groups_.push_back({id, trimmed, std::nullopt});
    return groups_.size() - 1;
  }

  // The id of the highlight (also when it was pushed before); nothing for an empty text.
  std::optional<std::string> push(const std::string& kind, std::string_view text, Micros time,
                                  std::size_t group, const std::optional<std::string>& parent) {
    const std::string_view trimmed = halvo::text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    // The group is not part of the hash, so the same text under two topics is listed once, under
    // the first. The kind is, so a point and a suggestion with equal words remain separate.
    std::string id = sha1_hex12(kind + "::" + std::string(trimmed));
    // A repeat is not added again, but its id is still returned so that suggestions under the
    // repeated point can refer to the highlight already listed.
    if (!seen_.insert(id).second) return id;
    highlights_.push_back(json::object{{"id", id},
                                       {"kind", kind},
                                       {"text", trimmed},
                                       {"created_at", iso_of(time)},
                                       {"group_id", groups_[group].id},
                                       {"parent_id", parent ? json::value(*parent) : nullptr}});
    // Rounds down to milliseconds for negative times too: -1 gives -((1 + 999) / 1000) = -1, where
    // plain division would give 0. Rounding down keeps a group from being dated later than its
    // earliest highlight.
    const std::int64_t ms = time >= 0 ? time / 1000 : -((-time + 999) / 1000);
    auto& earliest = groups_[group].earliest_ms;
    if (!earliest || ms < *earliest) earliest = ms;
    return id;
  }

  // Reads one entry of "groups". Entries of a wrong type are counted and skipped, so one bad item
  // does not cost the rest of the answer.
  void grouped(const json::value& entry) {
    if (!entry.is_object()) {
      ++dropped_;
      return;
    }
    const auto& g = entry.get_object();
    std::string topic(halvo::text::trim(as_text(first_given(g, {"topic", "title"}))));
    if (topic.empty()) topic = kGeneralTopic;
    // The group is added before its points are read, so a topic with missing or unusable points
    // still appears in the reply.
    const std::size_t group = add_group(topic);
    const auto* points = first_given(g, {"points", "items"});
    if (!points || !points->is_array()) return;
    for (const auto& point : points->get_array()) {
      if (point.is_string()) {
        // A bare string has no room for a citation, so it gets the request time.
        push("point", point.get_string(), request_time_, group, std::nullopt);
        continue;
      }
      if (!point.is_object()) {
        ++dropped_;
        continue;
      }
      const auto& p = point.get_object();
      const auto* kind = first_given(p, {"kind", "type"});
      const Micros time = time_of(p, request_time_);
      // The id is empty when the point has no text. Its suggestions are then still pushed, with a
      // null parent_id.
      const auto id = push(normalize_kind(kind ? as_text(kind) : "point"),
                           as_text(first_given(p, {"text", "content", "body"})), time, group,
                           std::nullopt);
      const auto* suggestions = p.if_contains("suggestions");
      if (!suggestions || !config::truthy(*suggestions) || !suggestions->is_array()) continue;
      for (const auto& s : suggestions->get_array()) {
        if (s.is_string()) {
          push("suggestion", s.get_string(), request_time_, group, id);
        } else if (s.is_object()) {
          push("suggestion", as_text(first_given(s.get_object(), {"text", "content", "body"})),
               time_of(s.get_object(), time), group, id);
        } else {
          ++dropped_;
        }
      }
    }
  }

  // Handles a bare list, or an object with a list under one of the known keys. Items all go into
  // the general group and have no parent. Unlike in grouped, bare strings are dropped here.
  void flat(const json::value& payload) {
    const json::array* list = nullptr;
    if (payload.is_array()) {
      list = &payload.get_array();
    } else if (payload.is_object()) {
      for (const char* key : {"highlights", "items", "results", "points", "data"}) {
        const auto* v = payload.get_object().if_contains(key);
        // The first key holding a list ends the search, even if that list is empty; a key with
        // another type is passed over.
        if (v && v->is_array()) {
          list = &v->get_array();
          break;
        }
      }
    }
    // Returning before add_group keeps an empty answer from producing an empty general group.
    if (!list || list->empty()) return;
    const std::size_t group = add_group(kGeneralTopic);
    for (const auto& item : *list) {
      if (!item.is_object()) {
        ++dropped_;
        continue;
      }
      const auto& o = item.get_object();
      push(normalize_kind(as_text(first_given(o, {"kind", "type"}))),
           as_text(first_given(o, {"text", "content", "body"})), time_of(o, request_time_), group,
           std::nullopt);
    }
  }

  Micros request_time_;
  const std::map<std::int64_t, std::int64_t>& line_ms_;
  json::array highlights_;
  std::vector<Group> groups_;
  std::set<std::string> seen_;
  // Counts entries of an unusable type. Empty texts and repeats are left out without being
  // counted.
  std::int64_t dropped_ = 0;
};

// Describes the payload for the log and the debug object by its length or key names, leaving the
// values out. Expects an object or a list, as extract_payload returns; get_object throws on
// anything else.
json::object shape_of(const json::value& payload) {
  if (payload.is_array()) {
    return json::object{{"type", "list"},
                        {"len", static_cast<std::int64_t>(payload.get_array().size())}};
  }
  json::array keys;
  for (const auto& kv : payload.get_object()) keys.emplace_back(kv.key());
  return json::object{{"type", "dict"}, {"keys", std::move(keys)}};
}

// The three keys are present in each reply. debug is null when there are highlights or nothing was
// asked, and an object when the model's answer led to none.
net::Response reply(json::array highlights, json::array groups, json::value debug) {
  json::object out;
  out["highlights"] = std::move(highlights);
  out["groups"] = std::move(groups);
  out["debug"] = std::move(debug);
  return net::Response::json(std::move(out));
}

}  // namespace

// Runs one poll from start to end: check the caller and the body, number the transcript, ask the
// model, extract the JSON, walk it. A failed model call is an error, while an answer without
// usable highlights is a normal reply with debug details.
net::awaitable<net::Response> live_highlights(net::Request& req) {
  const std::string recap_id = req.path_param("recap_id");
  co_await require_org_and_user();
  auto body = net::validate_body(req, {{"transcript", net::FieldType::Array, true},
                                       {"language", net::FieldType::String}});
  // These checks must come before format_transcript, which reads the fields without testing source
  // and text itself.
  check_object_list(body, "transcript",
                    {{"source", net::FieldType::String, true},
                     {"text", net::FieldType::String, true},
                     {"ts_ms", net::FieldType::Int}});
  const std::string language = resolve_recap_language(body.at("language"));
  const auto& lines = body.at("transcript").get_array();
  const Formatted transcript = format_transcript(lines, language);
  const auto chars = static_cast<std::int64_t>(utils::utf8_length(transcript.text));
  spdlog::info("[live-highlights] recap={} language={} lines={} chars={} timed_lines={}",
               net::log_safe(recap_id, 200), language, lines.size(), chars,
               transcript.line_ms.size());
  // With nothing but blank lines there is nothing to ask, so the model call is skipped.
  if (transcript.text.empty()) co_return reply({}, {}, nullptr);

  std::string answer;
  try {
    answer = co_await ask_gateway("Meeting transcript:\n```\n" + transcript.text +
                                  "\n```\n\nReturn the JSON object as defined.");
  } catch (const std::exception& e) {
    spdlog::error("[live-highlights] LLM call failed: {}", e.what());
    // Catches std::exception and not just CallFailed, so errors thrown by the HTTP client itself
    // also reach the client as a 502.
    throw net::HttpError(502, std::string("live-highlights LLM call failed: ") + e.what());
  }
  spdlog::info("[live-highlights] answer: {}", net::log_safe(text_head(answer, 400)));
  using namespace std::chrono;
  // Read once, after the answer has arrived, so that highlights and groups without a time of their
  // own share the same one.
  const Micros now = duration_cast<microseconds>(net::system_now().time_since_epoch()).count();

  // Gathered now but sent only when no highlight comes out. transcript_lines counts the lines
  // received, blank ones included, while transcript_chars measures the text after cutting to the
  // budget.
  json::object debug{{"language", language},
                     {"transcript_lines", static_cast<std::int64_t>(lines.size())},
                     {"transcript_chars", chars},
                     {"raw_preview", text_head(answer, 600)}};
  json::value payload;
  try {
    payload = extract_payload(answer);
  } catch (const PayloadError& e) {
    spdlog::warn("[live-highlights] {}: {}", e.what(), net::log_safe(text_head(answer, 600)));
    debug["parse_error"] = e.what();
    // Empty lists instead of an error: the model did answer, and the client can simply poll again.
    co_return reply({}, {}, std::move(debug));
  }
  Walk walk(now, transcript.line_ms);
  walk.run(payload);
  json::array highlights = walk.highlights();
  json::array groups = walk.groups();
  spdlog::info("[live-highlights] highlights={} groups={} dropped={}", highlights.size(),
               groups.size(), walk.dropped());
  if (!highlights.empty()) co_return reply(std::move(highlights), std::move(groups), nullptr);
  spdlog::warn("[live-highlights] no highlight in the answer (shape {}): {}",
               json::serialize(shape_of(payload)), net::log_safe(text_head(answer, 300)));
  debug["parsed_shape"] = shape_of(payload);
  // Taken before the move below, which hands the list over to the reply.
  debug["group_count"] = static_cast<std::int64_t>(groups.size());
  debug["dropped"] = walk.dropped();
  co_return reply(std::move(highlights), std::move(groups), std::move(debug));
}

}  // namespace vexo::routers::recap
