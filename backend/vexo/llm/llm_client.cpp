/*
 * Talks to an OpenAI-style chat endpoint and turns its event stream into model turns.
 * get_llm_client hands out a client cached per organisation; stream_with_tools lets run_tool_loop
 * ask for one turn after another, while complete runs a single turn under a time limit. Both build
 * the body with request_body and go through stream_turn, which feeds the received pieces to an SSE
 * parser and each JSON item to TurnParser. That parser calls the consumer as text arrives and
 * gathers the result, which is returned once the stream ends.
 */
#include "vexo/llm/llm_client.h"

#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <utility>

#include "net/client.h"
#include "net/race.h"
#include "net/runtime.h"
#include "text/text.h"
#include "vexo/llm/cloud.h"

namespace vexo::llm {

namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

// One shared, changeable set of limits. They are read when a request starts, so a change affects
// later requests only.
LlmTimeouts& llm_timeouts() {
  static LlmTimeouts t;
  return t;
}

// ---------------------------------------------------------------------------------------------
// Model names

namespace {

struct ModelName {
  std::string_view assistant;
  std::string_view gateway;
};
constexpr std::array<ModelName, 5> kModelMap{{
    {"claude-opus-4-7", "claude-4.7-opus"},
    {"claude-opus-4-6", "claude-4.6-opus"},
    {"claude-sonnet-4-6", "claude-4.6-sonnet"},
    {"claude-sonnet-4-5", "claude-4.5-sonnet"},
    {"claude-haiku-4-5", "claude-4.5-haiku"},
}};

struct CatalogueEntry {
  std::string_view gateway;
  std::string_view name;
  std::string_view provider;
};
constexpr std::array<CatalogueEntry, 5> kCatalogue{{
    {"claude-4.6-opus", "Claude Opus 4.6", "anthropic"},
    {"claude-4.6-sonnet", "Claude Sonnet 4.6", "anthropic"},
    {"claude-4.5-sonnet", "Claude Sonnet 4.5", "anthropic"},
    {"claude-4.5-haiku", "Claude Haiku 4.5", "anthropic"},
    {"gpt-5.4", "GPT-5.4", "openai"},
}};

}  // namespace

// Unknown names pass through unchanged, so a name already in gateway form, or one such as
// "gpt-5.4" with no entry in the map, still works.
std::string to_tarnix(std::string_view model) {
  for (const auto& m : kModelMap) {
    if (m.assistant == model) return std::string(m.gateway);
  }
  return std::string(model);
}

// Lists each model under the id that to_tarnix accepts: "claude-4.6-opus" is listed as
// "claude-opus-4-6". An entry with no mapping, such as "gpt-5.4", keeps its gateway name as id.
json::array get_chat_models() {
  json::array out;
  for (const auto& c : kCatalogue) {
    std::string_view id = c.gateway;
    for (const auto& m : kModelMap) {
      if (m.gateway == c.gateway) {
        id = m.assistant;
        break;
      }
    }
    out.push_back(json::object{{"id", id}, {"name", c.name}, {"provider", c.provider}});
  }
  return out;
}

// A separate fixed list: a provider newly added to kCatalogue must be added here as well.
json::array all_providers() { return json::array{"anthropic", "openai"}; }

// ---------------------------------------------------------------------------------------------
// UTF-8

std::string sanitize_utf8(std::string_view s, std::string_view replacement) {
  if (halvo::text::valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // A length of 0 means that no valid sequence starts at this byte.
    const std::size_t n = halvo::text::utf8_sequence_length(s.substr(i));
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // An encoded surrogate is one character: one "?" for its three bytes.
    const auto c = static_cast<unsigned char>(s[i]);
    // Matches ED, then A0 to BF, then a continuation byte. ED A0 80 thus gives one replacement,
    // whereas a cut-off ED A0 at the end of the text gives one per byte.
    const bool surrogate = c == 0xED && i + 2 < s.size() &&
                           (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0 &&
                           (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
    out += replacement;
    i += surrogate ? 3 : 1;
  }
  return out;
}

// Rebuilds arrays and objects recursively and cleans the text values in them; object keys are
// copied as they stand.
json::value sanitize_utf8(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: {
      const auto& s = v.get_string();
      if (halvo::text::valid_utf8(s)) return v;
      return json::value(sanitize_utf8(std::string_view(s)));
    }
    case json::kind::array: {
      json::array out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) out.push_back(sanitize_utf8(e));
      return out;
    }
    case json::kind::object: {
      json::object out;
      out.reserve(v.get_object().size());
      for (const auto& [k, e] : v.get_object()) out.emplace(k, sanitize_utf8(e));
      return out;
    }
    default:
      return v;
  }
}

// ---------------------------------------------------------------------------------------------
// OpenAIClient

namespace {

std::string strip_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

const json::string* string_at(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : it->value().if_string();
}

// Reads a count leniently: a missing or non-numeric member gives 0, and a fraction is cut off, so
// 12.9 gives 12.
std::int64_t int_at(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (auto* i = it->value().if_int64()) return *i;
  if (auto* u = it->value().if_uint64()) return static_cast<std::int64_t>(*u);
  if (auto* d = it->value().if_double()) return static_cast<std::int64_t>(*d);
  return 0;
}

// Parses one streamed chunk into the turn; false when the consumer left.
struct TurnParser {
  const TurnEvents& events;
  std::string model;
  TurnResult result;
  ToolCallAccumulator calls;
  bool done = false;

  // Members that are missing or of an unexpected kind end the work on this chunk but not the
  // stream. False is returned only when one of the consumer's callbacks returned false.
  net::awaitable<bool> on_chunk(const json::object& chunk) {
    // Handled before the choices, because a chunk that carries usage may have an empty choices
    // list and would return early below.
    if (auto it = chunk.find("usage"); it != chunk.end()) {
      if (const auto* u = it->value().if_object()) {
        TokenUsage usage;
        usage.input_tokens = int_at(*u, "prompt_tokens");
        usage.output_tokens = int_at(*u, "completion_tokens");
        spdlog::info("LLM turn usage ({}): {}", model, usage.to_string());
        report_llm_usage(usage.input_tokens, usage.output_tokens, usage.cache_read_tokens,
                         usage.cache_write_tokens);
      }
    }
    auto ch = chunk.find("choices");
    if (ch == chunk.end()) co_return true;
    const auto* choices = ch->value().if_array();
    if (!choices || choices->empty()) co_return true;
    const auto* choice = choices->front().if_object();
    if (!choice) co_return true;
    // A later chunk with a null or empty reason does not erase one already stored.
    if (const auto* f = string_at(*choice, "finish_reason"); f && !f->empty()) {
      result.finish_reason = std::string(*f);
    }
    auto d = choice->find("delta");
    if (d == choice->end()) co_return true;
    const auto* delta = d->value().if_object();
    if (!delta) co_return true;
    if (const auto* text = string_at(*delta, "content"); text && !text->empty()) {
      // Stored before the consumer is called, so the result includes this piece whatever the
      // callback answers.
      result.text.append(text->data(), text->size());
      if (!co_await events.text(std::string_view(*text))) co_return false;
    }
    auto tc = delta->find("tool_calls");
    if (tc == delta->end()) co_return true;
    const auto* fragments = tc->value().if_array();
    if (!fragments) co_return true;
    for (const auto& fv : *fragments) {
      const auto* frag = fv.if_object();
      if (!frag) continue;
      std::string id, name, args;
      // Null pointers tell the accumulator which parts this fragment lacks. An empty id counts as
      // lacking, while an empty name or argument text is still passed on.
      const std::string* id_p = nullptr;
      const std::string* name_p = nullptr;
      const std::string* args_p = nullptr;
      if (const auto* s = string_at(*frag, "id"); s && !s->empty()) {
        id = std::string(*s);
        id_p = &id;
      }
      if (auto f = frag->find("function"); f != frag->end()) {
        if (const auto* fn = f->value().if_object()) {
          if (const auto* s = string_at(*fn, "name")) {
            name = std::string(*s);
            name_p = &name;
          }
          if (const auto* s = string_at(*fn, "arguments")) {
            args = std::string(*s);
            args_p = &args;
          }
        }
      }
      // The index tells which call a fragment belongs to; a fragment without one counts as index
      // 0.
      auto started = calls.add(int_at(*frag, "index"), id_p, name_p, args_p);
      if (started && !co_await events.tool_started(*started)) co_return false;
    }
    co_return true;
  }
};

}  // namespace

OpenAIClient::OpenAIClient(std::string api_key, std::string base_url, HeaderSource headers)
    : api_key_(std::move(api_key)),
      base_url_(base_url.empty() ? std::string(kDefaultOpenAIBase)
                                 : strip_slash(std::move(base_url))),
      headers_(std::move(headers)) {}

// Runs one request. The result is empty when the consumer stopped the stream, and a status other
// than success throws LlmRequestError. `events` is held by reference and must outlive the await.
net::awaitable<std::optional<TurnResult>> OpenAIClient::stream_turn(json::object body,
                                                                    const TurnEvents& events) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = base_url_ + "/chat/completions";
  req.timeout = llm_timeouts().connect;
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "text/event-stream");
  req.headers.set("Authorization", "Bearer " + api_key_);
  // Asked for on every request and applied last, so that an Authorization header from the source
  // takes the place of the key set above.
  if (headers_) {
    for (auto& [name, value] : co_await headers_()) req.headers.set(name, value);
  }
  const std::string model = body.contains("model") ? std::string(body["model"].as_string()) : "";
  req.body = json::serialize(body);

  TurnParser parser{events, model, {}, {}, false};
  net::SseParser sse;
  bool abandoned = false;
  net::ChunkSink sink = [&](std::string_view piece) -> net::awaitable<bool> {
    // The SSE parser lives outside this sink, so its state carries over from one piece to the
    // next; one piece may also complete several events.
    for (auto& ev : sse.feed(piece)) {
      // After "[DONE]" further events are dropped, but the sink keeps returning true so that the
      // response is read to its end instead of being broken off.
      if (parser.done) continue;
      if (ev.data == "[DONE]") {
        parser.done = true;
        continue;
      }
      boost::system::error_code ec;
      json::value v = json::parse(ev.data, ec);
      if (ec || !v.is_object()) {
        spdlog::debug("Skipping a stream item that is not a JSON object");
        continue;
      }
      if (!co_await parser.on_chunk(v.get_object())) {
        // The flag lets the code after the fetch tell a consumer that left from a stream that
        // ended normally.
        abandoned = true;
        co_return false;
      }
    }
    co_return true;
  };
  auto res = co_await net::http_client().fetch_stream(std::move(req), sink, llm_timeouts().idle);
  if (abandoned) co_return std::nullopt;
  if (!res.ok()) {
    // The cut at 200 bytes can split a character, which is why the detail is cleaned after
    // cutting.
    std::string detail = halvo::text::trimmed(std::string_view(res.body).substr(0, 200));
    throw LlmRequestError("Model request failed with HTTP " + std::to_string(res.status) +
                              (detail.empty() ? "" : ": " + sanitize_utf8(detail)),
                          res.status);
  }
  // Taken only now, since the arguments of a call arrive in fragments spread over the stream.
  parser.result.calls = parser.calls.take();
  co_return std::move(parser.result);
}

namespace {

// Messages and tool definitions are cleaned here because invalid UTF-8 in them would make the
// serialized request invalid JSON. `tools` is left out altogether when there are none.
json::object request_body(const std::string& model, const json::array& messages, double temperature,
                          int max_tokens, const std::vector<ToolDefinition>& tools) {
  json::object body;
  body["model"] = to_tarnix(model);
  body["messages"] = sanitize_utf8(json::value(messages));
  body["temperature"] = temperature;
  body["stream"] = true;
  body["max_tokens"] = max_tokens;
  if (!tools.empty()) {
    json::array defs;
    defs.reserve(tools.size());
    for (const auto& t : tools) defs.push_back(sanitize_utf8(json::value(t.to_json())));
    body["tools"] = std::move(defs);
  }
  return body;
}

}  // namespace

net::awaitable<void> OpenAIClient::stream_with_tools(StreamRequest req, TextSink sink) {
  // `req` lives in this coroutine's frame until the loop has finished, so capturing it by
  // reference is sound. The body is built afresh for each turn from the conversation passed in.
  ModelTurn turn = [this, &req](const json::array& convo, const TurnEvents& events) {
    return stream_turn(request_body(req.model, convo, req.temperature, req.max_tokens, req.tools),
                       events);
  };
  co_await run_tool_loop(req, turn, sink);
}

net::awaitable<std::string> OpenAIClient::complete(std::string model, json::array messages,
                                                   double temperature, int max_tokens) {
  TurnEvents events;
  // Both callbacks just say "go on"; the text is taken from the turn's result at the end.
  events.text = [](std::string_view) -> net::awaitable<bool> { co_return true; };
  events.tool_started = events.text;
  const auto limit = llm_timeouts().complete;
  // `||` waits for the first success, so a bare failing request would lose to the timer and be
  // reported as a timeout. settled turns the failure into a finished value, and get() below throws
  // it again.
  auto raced = co_await (net::settled(stream_turn(
                             request_body(model, messages, temperature, max_tokens, {}), events)) ||
                         net::sleep_for(limit));
  if (raced.index() == 1) {
    throw LlmRequestError("Model request timed out after " + std::to_string(limit.count()) + " ms");
  }
  auto result = std::move(std::get<0>(raced)).get();
  // A reply of nothing but white space counts as empty: it is logged and returned as "", not
  // thrown.
  std::string text = result ? halvo::text::trimmed(result->text) : std::string();
  if (text.empty()) {
    spdlog::warn("Empty completion from {} (finish={})", to_tarnix(model),
                 result ? result->finish_reason : std::string());
  }
  co_return text;
}

// ---------------------------------------------------------------------------------------------
// The cache

namespace {

struct ClientCache {
  std::shared_ptr<OpenAIClient> client;
  std::string org_id;
};

ClientCache& cache() {
  static ClientCache c;
  return c;
}

}  // namespace

// The model only appears in the log line; the choice of client depends on the organisation alone.
// Throws LlmUnavailable when the gateway is not available, even if a client is cached.
std::shared_ptr<OpenAIClient> get_llm_client(std::string_view model) {
  auto& link = cloud();
  if (!link.is_orbek_proxy_available()) throw LlmUnavailable();
  const std::string org = link.cached_org_id();
  auto& c = cache();
  // Only one organisation is remembered: going from A to B and back to A builds three clients.
  if (c.client && c.org_id == org) return c.client;
  auto base = link.orbek_base_url();
  if (!base || base->empty()) throw LlmUnavailable();
  // Looks up cloud() on every request, so a cached client uses the current implementation and
  // fresh headers.
  c.client = std::make_shared<OpenAIClient>(kOrbekPlaceholderKey, *base,
                                            [] { return cloud().orbek_auth_headers(); });
  c.org_id = org;
  spdlog::info("Orbek LLM client initialized (org={}, model={})", org, model);
  return c.client;
}

net::awaitable<std::string> complete(std::string model, json::array messages, double temperature,
                                     int max_tokens) {
  // The local shared pointer keeps the client alive through the await, even if reset_clients or a
  // change of organisation empties its cache slot meanwhile.
  auto client = get_llm_client(model);
  co_return co_await client->complete(std::move(model), std::move(messages), temperature,
                                      max_tokens);
}

// Makes the next get_llm_client build a new client; requests under way go on with the one they
// hold.
void reset_clients() {
  cache().client.reset();
  cache().org_id.clear();
}

}  // namespace vexo::llm
