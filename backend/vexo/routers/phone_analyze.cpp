// Call analysis with the language model: whether the operator has finished the current step of
// the call script (asked repeatedly during a call), and the quality analysis of a finished call.
// Each request asks for one completion, reads one JSON object from the answer and coerces its
// fields into the reply; nothing is stored.
#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/log_text.h"
#include "net/validate.h"
#include "text/text.h"
#include "vexo/llm/llm_client.h"
#include "vexo/routers/model_json.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {
namespace json = boost::json;

namespace {

constexpr const char* kModel = "claude-sonnet-4-6";
// A low temperature keeps verdicts steadier when the same step is asked about again and again.
constexpr double kTemperature = 0.2;
// The caps bound the length of an answer. One cut off in the middle of its object no longer
// decodes and ends as a 502, so raise the cap if the requested fields grow.
constexpr int kStepMaxTokens = 300;
constexpr int kAnalyzeMaxTokens = 1500;

// The field names in this prompt are the ones step_reply reads, so both have to change together.
// Small deviations in the types of should_advance and confidence are tolerated there.
constexpr const char* kStepSystemPrompt =
    R"(You are an AI assistant analyzing a phone call conversation to determine if the current step has been completed.

You will be given:
1. The current step name and description
2. The next step name (if any) — OR indication that this is the FINAL step
3. Recent conversation transcription

Your task is to determine if the conversation indicates that the current step objectives have been achieved.

Respond ONLY with a JSON object in this exact format:
{"should_advance": true|false, "reason": "brief explanation", "confidence": 0.0-1.0, "advice": "optional 1-2 sentence advice if not advancing", "action_suggestion": "optional specific phrase the agent could say"}

Guidelines:
- should_advance: true if objectives seem met OR if the agent explicitly requests to move on
- confidence: how certain you are (0.5+ means reasonably confident)
- Be proactive: if objectives appear achieved, recommend advancing
- Look for explicit cues like 'let's move on', 'next step', 'passons à la suite', 'voilà'
- Also detect implicit completion: if discussing topics from the next step, the current one is likely done
- For the FINAL step: should_advance=true means the call objectives are complete (e.g., conclusion delivered, goodbye said)
- When should_advance is false, optionally include `advice` (in the conversation's language) to help the human agent move forward, and `action_suggestion` with a concrete phrase they could say)";

// `{language}` is replaced by the language label.
constexpr const char* kAnalyzeSystemPrompt =
    R"(You are a phone-call quality analyst. You receive a two-track transcript (inbound = customer, outbound = agent) and must produce a structured JSON analysis. Respond with a single JSON object — no markdown, no prose outside the object — matching exactly this schema:
{"positive_points": string[], "negative_points": string[], "summary": string, "customer_email": string | null, "call_disposition": string | null}
- positive_points: short bullets of what the agent did well.
- negative_points: short bullets of what the agent should improve.
- summary: 2-4 sentence overview of the call.
- customer_email: a draft of the email body the agent could send to the customer as a follow-up. Plain text only — no 'Subject:' line, no recipient line, no 'Dear …' / 'To: …' headers. Just the message body, ready to paste into a draft. Follow any provided email guidelines for tone, signature, and structure. Return null only if there is genuinely nothing to write (e.g. the call was empty or had no actionable content).
- call_disposition: short label for the outcome (e.g. 'resolved', 'callback_scheduled', 'unresolved', 'not_interested'), or null if unclear.

Write every textual field (positive_points, negative_points, summary, customer_email, call_disposition) in {language}. This is the language of the call — match it strictly. If the call language is ambiguous or you are unsure, write in French.)";

// Sent as the reason when a step request has no spoken text, so it is visible to the client.
constexpr const char* kNoConversation = "No conversation to analyze";
constexpr const char* kNoJsonObject = "no JSON object in LLM response";

// ---------------------------------------------------------------------------------------------
// Texts

bool is_blank(std::string_view s) { return halvo::text::trim(s).empty(); }

// "fr-CA" → "fr".
std::string language_base(std::string_view code) {
  // Without a hyphen find returns npos, and substr then keeps the whole code, so "EN" becomes
  // "en".
  return halvo::text::ascii_lower(code.substr(0, code.find('-')));
}

// The language the post-call analysis is written in; French unless the code is known.
std::string language_label(std::string_view code) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"fr", "French"}, {"en", "English"}, {"es", "Spanish"},    {"de", "German"},
      {"ar", "Arabic"}, {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},
  };
  // Region and case are gone by now, so "pt-BR" finds Portuguese. A code missing from the table,
  // such as "ja", falls through to French, in line with the fallback the prompt itself gives.
  const std::string base = language_base(code);
  for (const auto& [k, label] : kLabels)
    if (base == k) return label;
  return "French";
}

// The language line of the step analysis; English unless the code has an instruction.
std::string language_instruction(std::string_view code) {
  // The English entry must stay at index 1, because the fallback at the end refers to it by
  // position.
  static const std::pair<const char*, const char*> kInstructions[] = {
      {"fr", "The conversation is in French. Reason in English but respect the French context."},
      {"en", "The conversation is in English."},
      {"es", "The conversation is in Spanish. Reason in English but respect the Spanish context."},
      {"de", "The conversation is in German. Reason in English but respect the German context."},
      {"ar", "The conversation is in Arabic. Reason in English but respect the Arabic context."},
  };
  std::string base = language_base(code);
  if (base.empty()) base = "en";
  for (const auto& [k, text] : kInstructions)
    if (base == k) return text;
  return kInstructions[1].second;
}

// The non-blank segments, one line each, the text exactly as received.
std::string format_transcript(const json::array& transcript) {
  std::string out;
  for (const auto& seg : transcript) {
    // Relies on check_transcript having validated the segments: as_object and at would throw on a
    // malformed one.
    const auto& o = seg.as_object();
    const std::string_view text = o.at("text").as_string();
    // The separator is added only once something has been written, so skipped segments leave no
    // empty lines. Outbound "Hello", inbound " ", inbound "Yes" gives "[AGENT] Hello", a newline,
    // then "[CUSTOMER] Yes".
    if (is_blank(text)) continue;
    if (!out.empty()) out += '\n';
    // Two labels suffice because validation admits no track other than inbound and outbound.
    out += o.at("track").as_string() == "outbound" ? "[AGENT] " : "[CUSTOMER] ";
    out += text;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Request bodies

const net::Schema kSegmentSchema = {
    {"text", net::FieldType::String, true},
    {"track", net::FieldType::Any, true},
    {"timestamp", net::FieldType::String, false, nullptr, true},
};

// An omitted description is filled with an empty string, which is what allows step_message to read
// it without testing for its presence.
const net::Schema kStepInfoSchema = {
    {"name", net::FieldType::String, true},
    {"description", net::FieldType::String, false, "", false},
};

// Validation problems of one body, gathered before answering 422 with all of them.
class Problems {
 public:
  // Checks `value` against `schema`; its problems are recorded under `loc`. Returns the
  // validated object, or nothing when it has problems.
  std::optional<json::object> check(const json::value& value, const net::Schema& schema,
                                    const json::array& loc) {
    try {
      return net::validate_object(value, schema, "body");
    } catch (const net::HttpError& e) {
      // Only a 422 carrying a list of entries can be merged with others; any other error goes on
      // to the caller unchanged.
      if (e.status() != 422 || !e.detail().is_array()) throw;
      for (const auto& entry : e.detail().as_array()) {
        json::object moved = entry.as_object();
        json::array at = loc;
        const auto& inner = moved["loc"].as_array();
        // The validator reports locations starting at "body", and loc already has that element, so
        // copying starts at 1. With loc ["body","transcript",2], an inner ["body","text"] becomes
        // ["body","transcript",2,"text"].
        for (std::size_t i = 1; i < inner.size(); ++i) at.push_back(inner[i]);
        moved["loc"] = std::move(at);
        detail_.push_back(std::move(moved));
      }
      return std::nullopt;
    }
  }

  // For problems found by hand, which the schema cannot express. The entry must bring its full
  // "loc", since ordering reads it.
  void add(json::object entry) { detail_.push_back(std::move(entry)); }

  // 422 with every problem, ordered by the body field they belong to.
  void raise_if_any(const std::vector<std::string>& field_order) {
    if (detail_.empty()) return;
    // The rank is the position of the top-level field, the second element of the location, in
    // field_order. An unlisted field, or a problem with the body as a whole, ranks after all
    // listed ones.
    auto rank = [&](const json::value& e) {
      const auto& loc = e.as_object().at("loc").as_array();
      if (loc.size() < 2 || !loc[1].is_string()) return field_order.size();
      const auto it = std::find(field_order.begin(), field_order.end(), loc[1].as_string());
      return static_cast<std::size_t>(it - field_order.begin());
    };
    std::vector<json::value> sorted(detail_.begin(), detail_.end());
    // The sort must be stable so that problems of the same field keep the order they were found
    // in, which for the transcript is segment order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const json::value& a, const json::value& b) { return rank(a) < rank(b); });
    throw net::HttpError(422, json::value(json::array(sorted.begin(), sorted.end())));
  }

 private:
  json::array detail_;
};

// Builds an error location that begins with "body", as check expects when it drops that element
// from inner locations.
json::array body_loc(std::initializer_list<json::value> parts) {
  json::array loc;
  loc.emplace_back("body");
  for (const auto& p : parts) loc.push_back(p);
  return loc;
}

// The segments of `body["transcript"]` checked in place (a list, as the top-level check made
// sure when it has no problem of its own).
void check_transcript(json::object& body, Problems& problems) {
  auto* list = body.if_contains("transcript");
  // A transcript that is not a list has already been recorded by the top-level check, so there is
  // nothing to add here.
  if (!list || !list->is_array()) return;
  auto& segments = list->as_array();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The index goes into the JSON location as a signed integer and tells the client which segment
    // is wrong.
    const auto index = static_cast<std::int64_t>(i);
    auto seg = problems.check(segments[i], kSegmentSchema, body_loc({"transcript", index}));
    // The track is read from the segment as received, so a wrong track is reported even when the
    // text has a problem too. A missing track gives null here and is left to the schema's own
    // required-field entry.
    const auto* input =
        segments[i].is_object() ? segments[i].as_object().if_contains("track") : nullptr;
    // The schema takes any type for the track, which leaves this as the one test of its value:
    // both 5 and "left" produce the same literal_error entry.
    if (input && !(input->is_string() &&
                   (input->as_string() == "inbound" || input->as_string() == "outbound"))) {
      json::object e;
      e["type"] = "literal_error";
      e["loc"] = body_loc({"transcript", index, "track"});
      e["msg"] = "Input should be 'inbound' or 'outbound'";
      e["input"] = *input;
      e["ctx"] = json::object{{"expected", "'inbound' or 'outbound'"}};
      problems.add(std::move(e));
      continue;
    }
    // The validated copy replaces the input so that later code sees the schema's defaults. It is
    // written only when the segment had no problem.
    if (seg) segments[i] = std::move(*seg);
  }
}

void check_step(json::object& body, std::string_view field, bool optional, Problems& problems) {
  auto* v = body.if_contains(field);
  // An absent required step was already reported by the top-level check, and null is a legitimate
  // value only for an optional step.
  if (!v || (optional && v->is_null())) return;
  // On success the step is replaced by its validated form, in which the description is present. On
  // failure the problem is recorded and the body left alone.
  if (auto step = problems.check(*v, kStepInfoSchema, body_loc({json::string(field)}))) {
    *v = std::move(*step);
  }
}

// The body's own fields checked; when one of them has a problem the nested checks still run
// on the body as received, so that one answer lists every problem.
json::object checked_top(const json::value& input, const net::Schema& top, Problems& problems) {
  auto body = problems.check(input, top, body_loc({}));
  if (body) return std::move(*body);
  // Nested checks need an object to look into, so for anything else the recorded problems are
  // raised at once. The empty order leaves them as they were found.
  if (!input.is_object()) problems.raise_if_any({});
  // The unvalidated body may lack defaults. That is harmless only because a problem is now
  // recorded, so the caller must call raise_if_any before reading any field.
  return input.as_object();
}

json::object step_request(const net::Request& req) {
  // A JSON object, or the framework's refusal (empty body, bad JSON, null, not an object).
  const json::value input = net::validate_body(req, {});
  Problems problems;
  // The steps are accepted as any type here and examined by check_step, so that their problems
  // carry the step's own location. A missing next_step becomes null, which marks the final step.
  const net::Schema top = {
      {"transcript", net::FieldType::Array, false, json::array(), false},
      {"current_step", net::FieldType::Any, true},
      {"next_step", net::FieldType::Any, false, nullptr, true},
      {"language", net::FieldType::String, false, "fr", false},
  };
  json::object body = checked_top(input, top, problems);
  check_transcript(body, problems);
  check_step(body, "current_step", false, problems);
  check_step(body, "next_step", true, problems);
  // Nothing may be read from the body before this point; past it, the fields have the types and
  // defaults the handler relies on.
  problems.raise_if_any({"transcript", "current_step", "next_step", "language"});
  return body;
}

json::object analyze_request(const net::Request& req) {
  // A JSON object, or the framework's refusal (empty body, bad JSON, null, not an object).
  const json::value input = net::validate_body(req, {});
  Problems problems;
  // Each field has a default, so an empty object passes validation here and is turned away later
  // by the handler for having no conversation.
  const net::Schema top = {
      {"transcript", net::FieldType::Array, false, json::array(), false},
      {"duration", net::FieldType::Int, false, 0, false, 0.0},
      {"language", net::FieldType::String, false, "fr", false},
      {"speech_instructions", net::FieldType::String, false, "", false},
      {"summary_instructions", net::FieldType::String, false, "", false},
      {"email_instructions", net::FieldType::String, false, "", false},
  };
  json::object body = checked_top(input, top, problems);
  check_transcript(body, problems);
  // The names repeat the schema's order, and that is the order in which problems are listed. A
  // field added to the schema should be added here too, or its problems sort last.
  problems.raise_if_any({"transcript", "duration", "language", "speech_instructions",
                         "summary_instructions", "email_instructions"});
  return body;
}

// One segment with non-blank text is enough. Like format_transcript, it needs validated segments,
// and both use the same blank test, so a true result means that the formatted transcript is not
// empty.
bool has_conversation(const json::array& transcript) {
  return std::any_of(transcript.begin(), transcript.end(), [](const json::value& seg) {
    return !is_blank(seg.as_object().at("text").as_string());
  });
}

// ---------------------------------------------------------------------------------------------
// The model's answer

// A model answer that holds no readable JSON object.
class BadAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one JSON object of the answer: trimmed, a surrounding Markdown code fence removed, and
// one value decoded from the first "{" (whatever follows it is ignored).
json::object extract_json_object(std::string_view answer) {
  const std::string_view text = strip_code_fence(answer);
  // Prose ahead of the object is skipped by searching for the first brace.
  const auto start = text.find('{');
  if (start == std::string_view::npos) throw BadAnswer(kNoJsonObject);
  DecodeError error;
  auto v = decode_leading_value(text.substr(start), &error);
  if (!v) {
    // The decoder counts from the brace, so start is added to give a position in the text after
    // the fence was removed. With the brace at 12 and an error at 5, the message says char 17.
    throw BadAnswer("invalid JSON at char " + std::to_string(start + error.at) + ": " +
                    error.message);
  }
  // Decoding began at an opening brace, so a decoded value can only be an object.
  return std::move(v->as_object());
}

// The model's completion; any failure of the call is a 500.
net::awaitable<std::string> ask_model(std::string system_prompt, std::string user_message,
                                      int max_tokens, std::string_view route) {
  // The prompt and message are held by value in the coroutine, so they can be moved into the
  // request. The route is only a view used for logging, and the callers pass string literals.
  json::array messages;
  messages.push_back(json::object{{"role", "system"}, {"content", std::move(system_prompt)}});
  messages.push_back(json::object{{"role", "user"}, {"content", std::move(user_message)}});
  try {
    co_return co_await llm::complete(kModel, std::move(messages), kTemperature, max_tokens);
  } catch (const std::exception& e) {
    spdlog::error("[{}] LLM call failed: {}", route, e.what());
    // The cause is both logged with the route and returned to the client in the error detail.
    throw net::HttpError(500, std::string("LLM call failed: ") + e.what());
  }
}

// An answer that cannot be read is a 502, which lets a client tell it from the 500 of a call that
// failed.
json::object read_answer(const std::string& answer, std::string_view route) {
  try {
    return extract_json_object(answer);
  } catch (const BadAnswer& e) {
    // The log gets the length and the reason, not the answer itself, which may repeat parts of the
    // conversation.
    spdlog::warn("[{}] unreadable model answer ({} characters): {}", route, answer.size(),
                 e.what());
    throw net::HttpError(502, std::string("bad LLM response: ") + e.what());
  }
}

// A text with at least one non-white-space character, unchanged; else null.
json::value non_blank_text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // The blank test decides only whether to use the text; the original, with its surrounding
  // spaces, is what gets returned.
  if (v && v->is_string() && !is_blank(v->as_string())) return *v;
  return nullptr;
}

// Any text (even empty); else null.
json::value any_text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v && v->is_string()) return *v;
  return nullptr;
}

// A decimal number written as text ("0.8", " 1e-1 "); nothing for anything else.
std::optional<double> decimal_text(std::string_view s) {
  s = halvo::text::trim(s);
  if (s.empty()) return std::nullopt;
  // The character filter keeps out forms that strtod would accept, such as "inf", "nan" and
  // hexadecimal "0x1F".
  const bool decimal_chars = std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
           c == '+' || c == '-';
  });
  if (!decimal_chars) return std::nullopt;
  // strtod needs a terminated string, which a view does not guarantee.
  const std::string copy(s);
  char* end = nullptr;
  const double d = std::strtod(copy.c_str(), &end);
  // The whole text must have been consumed: "1e" passes the filter, but strtod stops after the
  // "1", so it is rejected, as is "0.8-0.9".
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return d;
}

// The model's certainty as a number, unclamped; 0.0 when it cannot be read or is not finite
// (the reply must stay JSON).
double confidence_of(const json::object& o) {
  const auto* v = o.if_contains("confidence");
  double d = 0.0;
  if (!v || v->is_null()) return 0.0;
  // A boolean is read as full or no certainty, so true gives 1.0.
  if (v->is_bool()) {
    d = v->get_bool() ? 1.0 : 0.0;
  } else if (v->is_number()) {
    d = v->to_number<double>();
  } else if (v->is_string()) {
    // Text such as "0.8" gives 0.8, while "high" is not a number and gives 0.0.
    d = decimal_text(v->get_string()).value_or(0.0);
  }
  // A huge exponent such as "1e999" passes as decimal text but overflows to infinity, which JSON
  // cannot represent.
  return std::isfinite(d) ? d : 0.0;
}

// The verdict by its meaning: JSON true/false, 1/0, or a text saying true/false/yes/no in any
// case and with or without quotes of its own. Nothing when it cannot be read.
std::optional<bool> verdict_of(const json::value& v) {
  if (v.is_bool()) return v.get_bool();
  // Only exactly 0 and 1 are verdicts. A value such as 0.7 could be a confidence put in the wrong
  // place, so it is not rounded to either.
  if (v.is_number()) {
    const double d = v.to_number<double>();
    if (d == 0.0) return false;
    if (d == 1.0) return true;
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view s = halvo::text::trim(v.get_string());
  // Peels matching quotes layer by layer, trimming in between, so a text like '"Yes"' with both
  // kinds of quotes ends as Yes. The size test stops a lone quote from being taken as its own
  // partner.
  while (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = halvo::text::trim(s.substr(1, s.size() - 2));
  }
  const std::string l = halvo::text::ascii_lower(s);
  if (l == "true" || l == "yes" || l == "1") return true;
  if (l == "false" || l == "no" || l == "0") return false;
  return std::nullopt;
}

json::object step_reply(const json::object& o) {
  json::object reply;
  const auto* raw = o.if_contains("should_advance");
  // A missing field and an unreadable value both become an empty verdict; the log below tells them
  // apart.
  const std::optional<bool> verdict = raw ? verdict_of(*raw) : std::nullopt;
  // An unreadable verdict is not done; the model's reason and confidence are still its own.
  reply["should_advance"] = verdict.value_or(false);
  reply["reason"] = any_text(o, "reason");
  reply["confidence"] = confidence_of(o);
  if (!verdict) {
    const std::string seen = raw ? json::serialize(*raw) : std::string("missing");
    // The value comes from the model, so it is passed through log_safe with a limit before being
    // logged.
    spdlog::warn("[phone-analyze-step] unreadable should_advance: {}",
                 net::log_safe(seen, 200));
  }
  reply["advice"] = non_blank_text(o, "advice");
  reply["action_suggestion"] = non_blank_text(o, "action_suggestion");
  return reply;
}

// Keeps the strings and drops other items, so ["a", 3, "b"] gives ["a", "b"]. Anything but a list
// gives an empty list, so the reply field is always an array.
json::array text_list(const json::object& o, std::string_view key) {
  json::array out;
  const auto* v = o.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->as_array())
    if (item.is_string()) out.push_back(item);
  return out;
}

// A non-empty text as it is; a value that is empty or false-like gives ""; any other value
// its JSON text.
std::string summary_of(const json::object& o) {
  // The reply's summary is always a string, whatever the model sent: a missing one gives "", while
  // the list ["a"] is returned as its JSON text.
  const auto* v = o.if_contains("summary");
  if (!v || v->is_null()) return {};
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_bool() && !v->get_bool()) return {};
  if (v->is_number() && v->to_number<double>() == 0.0) return {};
  if (v->is_array() && v->get_array().empty()) return {};
  if (v->is_object() && v->get_object().empty()) return {};
  if (v->is_double()) return fmt::format("{}", v->get_double());  // "1.5", not "1.5E0"
  return json::serialize(*v);
}

// The keys match the schema in the analysis prompt. A blank email becomes null, so the client is
// not offered an empty draft, while the disposition is passed on even when empty.
json::object analyze_reply(const json::object& o) {
  json::object reply;
  reply["positive_points"] = text_list(o, "positive_points");
  reply["negative_points"] = text_list(o, "negative_points");
  reply["summary"] = summary_of(o);
  reply["customer_email"] = non_blank_text(o, "customer_email");
  reply["call_disposition"] = any_text(o, "call_disposition");
  return reply;
}

// ---------------------------------------------------------------------------------------------
// The user messages

std::string step_message(const json::object& body, const std::string& transcript) {
  // An empty description is replaced by a placeholder, so that the prompt has no dangling
  // "Description:" label.
  auto description = [](const json::object& step) {
    const std::string_view d = step.at("description").as_string();
    return d.empty() ? std::string("No description") : std::string(d);
  };
  const auto& current = body.at("current_step").as_object();
  const auto& next = body.at("next_step");
  std::string m = language_instruction(body.at("language").as_string()) + "\n\n";
  // Null is how a request says that this is the last step. The wording changes with it, because
  // advancing then means that the call is complete rather than that another step begins.
  if (next.is_null()) {
    m += "Current step (FINAL STEP): " + std::string(current.at("name").as_string()) + "\n";
    m += "Description: " + description(current) + "\n\n";
    m += "This is the LAST step of the call. There is no next step.\n\n";
    m += "Recent conversation:\n" + transcript + "\n\n";
    m += "Analyze if the objectives of this final step have been completed. If yes, "
         "should_advance should be true. Respond with JSON only.";
  } else {
    // A next step that is not null has been through check_step, so its name and description are
    // present.
    const auto& n = next.as_object();
    m += "Current step: " + std::string(current.at("name").as_string()) + "\n";
    m += "Description: " + description(current) + "\n\n";
    m += "Next step: " + std::string(n.at("name").as_string()) + "\n";
    m += "Next step description: " + description(n) + "\n\n";
    m += "Recent conversation:\n" + transcript + "\n\n";
    m += "Analyze if it's time to advance to the next step. Respond with JSON only.";
  }
  return m;
}

std::string analyze_message(const json::object& body, const std::string& transcript) {
  // Sections are gathered first and joined afterwards, so that omitting an optional one leaves no
  // stray blank lines.
  std::vector<std::string> parts;
  parts.push_back("Language: " + std::string(body.at("language").as_string()));
  parts.push_back("Duration (seconds): " + json::serialize(body.at("duration")));
  // Each key must be a field of the analyze_request schema, since at throws when it is absent.
  const std::pair<const char*, const char*> guidelines[] = {
      {"speech_instructions", "Agent speech guidelines:"},
      {"summary_instructions", "Summary guidelines:"},
      {"email_instructions", "Customer email guidelines:"},
  };
  for (const auto& [key, heading] : guidelines) {
    const std::string_view text = halvo::text::trim(body.at(key).as_string());
    // Guidelines that are blank after trimming are left out together with their heading.
    if (!text.empty()) parts.push_back(std::string(heading) + "\n" + std::string(text));
  }
  parts.push_back("Transcript:\n" + transcript);
  parts.push_back("Return the JSON object as defined.");
  std::string m;
  for (const auto& p : parts) {
    // The blank line goes in front of every section but the first, so the message does not end in
    // one.
    if (!m.empty()) m += "\n\n";
    m += p;
  }
  return m;
}

std::string system_prompt_for(std::string_view language) {
  std::string prompt = kAnalyzeSystemPrompt;
  const std::string placeholder = "{language}";
  // The prompt has literal JSON braces, so the token is searched for instead of using fmt, which
  // would try to read those braces as fields. The token has to stay in the prompt: replace throws
  // when given npos.
  const auto at = prompt.find(placeholder);
  prompt.replace(at, placeholder.size(), language_label(language));
  return prompt;
}

}  // namespace

net::Router phone_analyze_router() {
  // Both handlers follow the same path: validate the body, handle an empty conversation, build the
  // message, await the model, then coerce its answer.
  net::Router r("/api/phone");

  // phone_analyze_step
  r.post("/analyze-step", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = step_request(req);
    const auto& transcript = body.at("transcript").as_array();
    // This is asked repeatedly during a call, and at the start there may be no speech yet. That is
    // answered as an ordinary "not done" reply with the usual fields, and without spending a model
    // call.
    if (!has_conversation(transcript)) {
      co_return net::Response::json(json::object{{"should_advance", false},
                                                 {"reason", kNoConversation},
                                                 {"confidence", 0.0},
                                                 {"advice", nullptr},
                                                 {"action_suggestion", nullptr}});
    }
    const auto& step = body.at("current_step").as_object();
    // The step name comes from the client and passes through log_safe; of the transcript only the
    // segment count is logged.
    spdlog::info("[phone-analyze-step] step=\"{}\" final={} segments={}",
                 net::log_safe(step.at("name").as_string()), body.at("next_step").is_null(),
                 transcript.size());
    const std::string message = step_message(body, format_transcript(transcript));
    const std::string answer =
        co_await ask_model(kStepSystemPrompt, message, kStepMaxTokens, "phone-analyze-step");
    // read_answer raises the 502 before step_reply runs, so a reply is built only from a decoded
    // object.
    co_return net::Response::json(step_reply(read_answer(answer, "phone-analyze-step")));
  });

  // phone_analyze
  r.post("/analyze", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = analyze_request(req);
    const auto& transcript = body.at("transcript").as_array();
    // A finished call without any speech is refused with a 400, unlike in the step route, since
    // there is nothing to analyse and no neutral result to return.
    if (!has_conversation(transcript)) throw net::HttpError(400, "transcript required");
    // A view into body, which lives in the coroutine frame and so remains valid across the await
    // below.
    const std::string_view language = body.at("language").as_string();
    spdlog::info("[phone-analyze] language={} duration={} segments={}", net::log_safe(language),
                 json::serialize(body.at("duration")), transcript.size());
    const std::string message = analyze_message(body, format_transcript(transcript));
    // The language acts in two places: here its label sets the language of the written fields,
    // while the user message carries the code as received.
    const std::string answer = co_await ask_model(system_prompt_for(language), message,
                                                  kAnalyzeMaxTokens, "phone-analyze");
    co_return net::Response::json(analyze_reply(read_answer(answer, "phone-analyze")));
  });

  return r;
}

}  // namespace vexo::routers
