/*
 * Answers requests from other programs: it describes the agent in a manifest, checks the bearer
 * key, and runs one of five named actions. execute_action is the centre: it prepares an answer
 * with a fixed set of keys, refuses unknown names, awaits the matching helper and turns any
 * standard exception into an error text. The helpers therefore report bad parameters by throwing.
 * The key check is separate and execute_action does not call it, so a route has to call
 * verify_agent_auth first. The action ids appear in offered_actions, in kActions and in the
 * branches of execute_action, and the three must agree.
 */
#include "vexo/agent/agent_protocol.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/json/array.hpp>
#include <spdlog/spdlog.h>

#include "net/log_text.h"
#include "net/runtime.h"
#include "vexo/agent/agent.h"
#include "vexo/agent/worker_tasks.h"
#include "vexo/config/settings.h"
#include "vexo/hub/sessions.h"
#include "vexo/llm/cloud.h"
#include "vexo/llm/pkce.h"
#include "vexo/senses/sensory_hub.h"
#include "vexo/senses/switches.h"
#include "vexo/tools/web_search.h"
#include "vexo/security/constant_time.h"

namespace vexo::agent_protocol {

namespace json = boost::json;

namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

// Returns a view into its argument, so the text behind it must outlive the result. Text made only
// of blanks gives an empty view.
std::string_view trim(std::string_view s) {
  const auto a = s.find_first_not_of(kBlanks);
  if (a == std::string_view::npos) return {};
  // Both ends are inclusive, hence the + 1: for "  hi " the first kept index is 2, the last is 3,
  // and the length is 2.
  return s.substr(a, s.find_last_not_of(kBlanks) - a + 1);
}

json::object param(std::string_view name, std::string_view type, std::string_view description,
                   bool required) {
  return json::object{{"name", name},
                      {"type", type},
                      {"description", description},
                      {"required", required},
                      {"enum", nullptr}};
}

json::object action(std::string_view id, std::string_view name, std::string_view description,
                    json::array parameters, std::string_view category) {
  return json::object{{"id", id},
                      {"name", name},
                      {"description", description},
                      {"parameters", std::move(parameters)},
                      {"category", category}};
}

// Each id here needs its entry in kActions and its branch in execute_action; one offered here
// alone would be answered as an unknown action.
json::array offered_actions() {
  return json::array{
      action("chat", "Chat",
             "Send a message and get a full agent response (uses the complete agent loop with tools).",
             {param("message", "string", "The message to send", true),
              param("model", "string", "LLM model override", false)},
             "conversation"),
      action("web_search", "Web Search", "Search the web using DuckDuckGo.",
             {param("query", "string", "Search query", true),
              param("max_results", "integer", "Max results (default 5)", false)},
             "search"),
      action("status", "Agent Status", "Get agent system status and health information.", {}, "system"),
      action("list_alarms", "List Alarms", "List all scheduled alarms.", {}, "system"),
      action("get_time", "Get Time", "Get the current date and time.", {}, "system"),
  };
}

// The soul file's first line without its heading signs, or "" when there is none.
std::string soul_description() {
  std::ifstream in(config::settings().soul_file(), std::ios::binary);
  if (!in) return {};
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {};
  const std::string text = buf.str();
  // The views below point into text, which has to stay alive until the final copy. Trimming first
  // skips leading blank lines: "\n## Zarel \nmore" gives "Zarel".
  std::string_view rest = trim(text);
  // A file of one line has no newline; find then returns npos and substr takes the whole rest.
  std::string_view line = trim(rest.substr(0, rest.find('\n')));
  while (!line.empty() && line.front() == '#') line.remove_prefix(1);
  return std::string(trim(line));
}

// An absent key, a value that is not a string and an empty string get the same message. The
// exception ends up as the error text of execute_action. A string of blanks passes.
std::string required_text(const json::object& p, std::string_view key) {
  const auto* v = p.if_contains(key);
  if (!v || !v->is_string() || v->as_string().empty()) {
    throw std::invalid_argument("Parameter '" + std::string(key) + "' is required");
  }
  return std::string(v->as_string());
}

// A whole number given as a JSON number (a fraction cut toward zero) or as its decimal text.
long long whole_number(const json::value& v, std::string_view key) {
  if (v.is_int64()) return v.as_int64();
  // An unsigned value above INT64_MAX fits none of the branches and reaches the throw at the end.
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<long long>(v.as_uint64());
  }
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  // The bounds stay just inside the range of long long, because casting a double outside it is
  // undefined behaviour. NaN fails both comparisons. 5.9 becomes 5 and -5.9 becomes -5.
  if (v.is_double() && v.as_double() > -9.2e18 && v.as_double() < 9.2e18) {
    return static_cast<long long>(v.as_double());
  }
  if (v.is_string()) {
    std::string_view s = trim(v.as_string());
    // from_chars accepts a leading minus but no plus, so "+5" has to lose its sign first.
    if (s.starts_with('+')) s.remove_prefix(1);
    long long n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be consumed: "12abc" stops early and is refused, and a number too large
    // for long long sets ec.
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return n;
  }
  throw std::invalid_argument("Parameter '" + std::string(key) + "' must be a whole number");
}

// The hub learns of the conversation and of the message that starts it.
void announce_to_senses(const std::string& sequence_id, const std::string& message) {
  auto& hub = senses::get_sensory_hub();
  hub.register_sequence(sequence_id, "agent_protocol");
  hub.push_event(senses::SensoryEvent{.channel_type = senses::ChannelType::text,
                                      .channel_id = "text_agent_api",
                                      .event_type = "agent_action",
                                      .priority = "high",
                                      .content = message,
                                      .metadata = {{"source", "agent_protocol"}},
                                      .timestamp = net::system_now(),
                                      .sequence_id = sequence_id});
}

json::value chat_result(const std::string& response, const std::string& sequence_id) {
  return json::object{{"response", response}, {"sequence_id", sequence_id}};
}

json::object web_search_args(const std::string& query, long long max_results) {
  return json::object{{"query", query}, {"max_results", max_results}};
}

// The message is checked before a session is created, so a bad request leaves no conversation
// behind. The parameters are held by reference and must live until the coroutine ends;
// execute_action awaits it directly, which ensures that.
boost::asio::awaitable<json::value> run_chat(const json::object& p) {
  const std::string message = required_text(p, "message");
  std::optional<std::string> model;
  // An optional model of the wrong type or an empty one is ignored, whereas a bad message is
  // refused.
  if (const auto* m = p.if_contains("model"); m && m->is_string() && !m->as_string().empty()) {
    model = std::string(m->as_string());
  }
  auto [sequence_id, ctx] = get_or_create_session();
  // Announced before the senses are injected, so the hub already has this message's event when the
  // context is filled.
  announce_to_senses(sequence_id, message);
  co_await senses::inject_sensory_for_wake(*ctx);
  Agent agent(Agent::Options{.model = model});
  std::string response;
  // The pieces are joined in a local captured by reference, which holds because the run is awaited
  // here before the function returns.
  co_await agent.run(*ctx, message, [&response](std::string_view piece) -> net::awaitable<bool> {
    response += piece;
    co_return true;
  });
  co_return chat_result(response, sequence_id);
}

boost::asio::awaitable<json::value> run_web_search(const json::object& p) {
  const std::string query = required_text(p, "query");
  long long max_results = 5;
  // Only an absent value means 5. One that is present must convert, so an explicit null is
  // refused.
  if (const auto* v = p.if_contains("max_results")) max_results = whole_number(*v, "max_results");
  auto ctx = tools::ToolContext::tunnel();
  co_return json::value(
      co_await tools::web::handle_web_search(ctx, web_search_args(query, max_results)));
}

json::object run_status() {
  const auto& s = config::settings();
  return json::object{{"name", kDefaultAgentName},
                         {"version", kAgentVersion},
                         {"status", "online"},
                         {"model", s.DEFAULT_MODEL},
                         {"has_llm_key", llm::has_llm_key(s)},
                         {"timestamp", utc_iso_time(net::system_now())}};
}

}  // namespace

// Reads the soul file and the settings anew on each call. The built-in description steps in when
// the file cannot be read, is blank, or starts with a line of heading signs alone.
json::object build_manifest() {
  std::string description = soul_description();
  if (description.empty()) description = kAgentDescription;
  // Follows the same rule as verify_agent_auth: an empty key means no authentication.
  const bool keyed = !config::settings().AGENT_API_KEY.empty();
  return json::object{
      {"schema_version", "1.0"},
      {"agent", {{"name", kDefaultAgentName}, {"description", description}, {"version", kAgentVersion}}},
      {"actions", offered_actions()},
      {"auth", {{"type", keyed ? "bearer" : "none"}}}};
}

const json::object& manifest() {
  // A function-local static is initialised once, even with concurrent first calls. Later edits to
  // the soul file or the key do not change it; build_manifest gives the current state.
  static const json::object built = build_manifest();
  return built;
}

std::optional<Refusal> verify_agent_auth(std::optional<std::string_view> authorization) {
  const std::string& key = config::settings().AGENT_API_KEY;
  if (key.empty()) return std::nullopt;
  // The match is exact, with a capital B and one space, so "bearer x" is answered with 401 rather
  // than 403.
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization || !authorization->starts_with(kPrefix)) {
    return Refusal{401, "Missing or invalid Authorization header"};
  }
  // Blanks around the presented token are dropped before the comparison. The constant-time
  // comparison keeps the response time from telling how much of the key matched.
  if (!security::constant_time_equals(trim(authorization->substr(kPrefix.size())), key)) {
    return Refusal{403, "Invalid agent API key"};
  }
  return std::nullopt;
}

json::object time_info(std::chrono::system_clock::time_point now) {
  const time_t t = std::chrono::system_clock::to_time_t(now);
  tm local{};
  // Fills the caller's struct, unlike localtime, whose shared static result another thread could
  // overwrite.
  localtime_r(&t, &local);
  char zone[64] = {0};
  char offset[16] = {0};
  std::strftime(zone, sizeof zone, "%Z", &local);
  std::strftime(offset, sizeof offset, "%z", &local);
  return json::object{{"utc", utc_iso_time(now)},
                      {"local", local_iso_time(now)},
                      {"timezone", zone},
                      {"timezone_offset", offset}};
}

json::object status_info() {
  return json::object{{"name", kDefaultAgentName},
                      {"version", kAgentVersion},
                      {"status", "online"},
                      {"timestamp", utc_iso_time(net::system_now())}};
}

// Both parameters are references held across suspensions, so the caller must keep them alive until
// the awaitable has finished.
boost::asio::awaitable<json::object> execute_action(const std::string& name,
                                                    const json::object& parameters) {
  json::object answer;
  // All five keys are set up front, so success, failure and unknown name share one shape. The
  // top-level sequence_id stays null; for a chat the id is inside result.
  answer["success"] = false;
  answer["action"] = name;
  answer["result"] = nullptr;
  answer["error"] = nullptr;
  answer["sequence_id"] = nullptr;
  // Checked before dispatch, which is why the last else below can stand for get_time. A new id
  // added here without its own branch would be answered with the time.
  static const std::vector<std::string_view> kActions = {"chat", "web_search", "status",
                                                         "list_alarms", "get_time"};
  if (std::find(kActions.begin(), kActions.end(), name) == kActions.end()) {
    answer["error"] = "Unknown action: " + name;
    co_return answer;
  }
  try {
    json::value result;
    if (name == "chat") result = co_await run_chat(parameters);
    else if (name == "web_search") result = co_await run_web_search(parameters);
    else if (name == "status") result = run_status();
    else if (name == "list_alarms") result = co_await get_active_tasks();
    else result = time_info(net::system_now());
    // Reached only when the action returned, so an exception leaves success false and result null.
    answer["success"] = true;
    answer["result"] = std::move(result);
  } catch (const std::exception& e) {
    // The name is one of the five known ids by now, but the exception text can carry outside
    // content, so it passes through log_safe before it is logged.
    spdlog::error("Agent action '{}' failed: {}", name, net::log_safe(e.what()));
    answer["error"] = e.what();
  }
  co_return answer;
}

}  // namespace vexo::agent_protocol
