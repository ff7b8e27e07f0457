/*
 * Keeps one process-wide list of tool definitions, with a set of their names and an expiry, fills
 * it from the backend over HTTP and posts tool calls to the same backend. The fetch and the run
 * both begin by resolving a token and an organisation id, and stop early when either is missing.
 * Background refreshes pass through a running flag, which direct callers of the fetch bypass. A
 * request that fails ends as a log line and the earlier list, or as answer text for the run.
 */
#include "vexo/tools/integrations.h"

#include <set>

#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "net/client.h"
#include "net/log_text.h"
#include "net/runtime.h"
#include "net/url.h"
#include "vexo/config/settings.h"
#include "vexo/llm/auth_client.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools {

namespace json = boost::json;

namespace {

constexpr std::chrono::seconds kFetchTimeout{15};
constexpr std::chrono::seconds kExecuteTimeout{30};
constexpr std::size_t kErrorBodyShown = 500;

struct IntegrationCache {
  std::vector<ToolDefinition> tools;
  // Filled together with tools, so that a lookup by name needs no scan. A name sent twice stands
  // twice in tools but once here.
  std::set<std::string, std::less<>> names;
  std::chrono::steady_clock::time_point expires{};  // the epoch: never fetched
};

IntegrationCache& cache() {
  static IntegrationCache c;
  return c;
}

// Trailing slashes go because the callers append paths that begin with one: "host/api//" becomes
// "host/api". An empty setting stays empty.
std::string backend_base() {
  std::string base = config::settings().HALVO_BACKEND_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The definition of one entry of the function-tool form; nothing without a named function.
std::optional<ToolDefinition> integration_definition(const json::value& entry) {
  const auto* o = entry.if_object();
  // Each pointer is null when the one before it is null or has the wrong type, so the single test
  // of fn covers a non-object entry, a missing "function" and a non-object one.
  const auto* f = o ? o->if_contains("function") : nullptr;
  const auto* fn = f ? f->if_object() : nullptr;
  if (!fn) return std::nullopt;
  const auto* name = fn->if_contains("name");
  if (!name || !name->is_string() || name->as_string().empty()) return std::nullopt;
  ToolDefinition d;
  d.name = std::string(name->as_string());
  if (const auto* desc = fn->if_contains("description"); desc && desc->is_string()) {
    d.description = std::string(desc->as_string());
  }
  if (const auto* p = fn->if_contains("parameters"); p && p->is_object()) d.parameters = p->as_object();
  return d;
}

struct Caller {
  std::string token;
  std::string org;
};

// The account token and the organisation; empty fields for what is missing.
net::awaitable<Caller> integration_caller() {
  Caller c;
  // A failure to get the token becomes an empty token, so the callers handle it with the same
  // check as a signed-out account.
  try {
    c.token = co_await llm::get_halvo_auth_client()._ensure_token();
  } catch (const std::exception& e) {
    spdlog::warn("Integration tools: no account token: {}", net::log_safe(e.what()));
  }
  if (c.token.empty()) co_return c;
  auto client = llm::cloud_db_client();
  if (client) {
    const auto org = co_await client->get_org_id();
    if (org) c.org = *org;
  }
  co_return c;
}

}  // namespace

const std::vector<ToolDefinition>& cached_integration_tools() { return cache().tools; }

// The exact moment counts as expired: a list fetched at t is fresh until just before t + 300 s.
bool integration_tools_expired() { return net::steady_now() >= cache().expires; }

void forget_integration_tools() { cache() = IntegrationCache{}; }

bool is_integration_tool(const std::string& name) { return cache().names.contains(name); }

namespace {

bool& fetch_running() {
  static bool running = false;
  return running;
}

void start_background_fetch() {
  if (fetch_running()) return;
  fetch_running() = true;
  // The lambda captures nothing, so its coroutine does not depend on the temporary lambda object,
  // which is gone after this statement.
  net::spawn("integration tools", []() -> net::awaitable<void> {
    // The destructor clears the flag whether the fetch returns or throws; a flag left set would
    // block every later background fetch.
    struct Done {
      ~Done() { fetch_running() = false; }
    } done;
    co_await fetch_integration_tools();
  }());
}

}  // namespace

void refresh_integration_tools_if_stale() {
  if (!integration_tools_expired() || !llm::get_halvo_auth_client().is_authenticated()) return;
  start_background_fetch();
}

void refetch_integration_tools() {
  forget_integration_tools();
  if (llm::get_halvo_auth_client().is_authenticated()) start_background_fetch();
}

net::awaitable<std::vector<ToolDefinition>> fetch_integration_tools() {
  auto& c = cache();
  if (!c.tools.empty() && !integration_tools_expired()) co_return c.tools;
  const Caller caller = co_await integration_caller();
  if (caller.token.empty()) {
    spdlog::warn("Integration tools not fetched: not signed in");
    co_return c.tools;
  }
  if (caller.org.empty()) {
    spdlog::warn("Integration tools not fetched: no organisation");
    co_return c.tools;
  }
  std::string failure;
  try {
    net::ClientRequest req;
    req.url = net::with_query(backend_base() + "/vexo/integrations/tools", {{"org_uuid", caller.org}});
    req.headers.set("Authorization", "Bearer " + caller.token);
    req.timeout = kFetchTimeout;
    const auto res = co_await net::http_client().fetch(std::move(req));
    // Thrown to reach the catch below, so that a bad status, a non-list answer and an exception
    // from the request share one outcome: a warning and the earlier list.
    if (!res.ok()) throw std::runtime_error("HTTP " + std::to_string(res.status));
    const auto body = res.json();
    if (!body.is_array()) throw std::runtime_error("the answer is not a list");
    // Built apart and moved into the cache whole, so an exception halfway leaves the earlier
    // tools, names and expiry as they were.
    IntegrationCache fresh;
    for (const auto& entry : body.as_array()) {
      if (auto d = integration_definition(entry)) {
        fresh.names.insert(d->name);
        fresh.tools.push_back(std::move(*d));
      }
    }
    // Entries without a usable name were skipped above, so a list made up of those counts as empty
    // here too.
    if (!fresh.tools.empty()) fresh.expires = net::steady_now() + kIntegrationToolsTtl;
    c = std::move(fresh);
    spdlog::info("Fetched {} integration tools", c.tools.size());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) spdlog::warn("Integration tools not fetched: {}", net::log_safe(failure));
  co_return c.tools;
}

net::awaitable<std::string> execute_integration_tool(std::string tool_name, json::object arguments) {
  const Caller caller = co_await integration_caller();
  if (caller.token.empty()) co_return "Error: Not authenticated with Halvo. Please log in first.";
  if (caller.org.empty()) co_return "Error: No organization found. Please check your Halvo account.";
  std::string failure;
  try {
    net::ClientRequest req;
    req.method = "POST";
    req.url = backend_base() + "/vexo/integrations/execute";
    req.headers.set("Authorization", "Bearer " + caller.token);
    req.headers.set("Content-Type", "application/json");
    json::object body{{"org_uuid", caller.org}, {"tool_name", tool_name}, {"arguments", std::move(arguments)}};
    req.body = json::serialize(body);
    req.timeout = kExecuteTimeout;
    const auto res = co_await net::http_client().fetch(std::move(req));
    if (!res.ok()) {
      spdlog::warn("Integration tool {} answered {}", net::log_safe(tool_name), res.status);
      co_return "API error (" + std::to_string(res.status) + "): " +
          std::string(utils::utf8_prefix(res.body, kErrorBodyShown));
    }
    const auto reply = res.json();
    if (const auto* o = reply.if_object()) {
      if (const auto* result = o->if_contains("result")) {
        // A string is answered without its JSON quotes, another value as JSON text: "2 leads"
        // gives 2 leads, while {"n":2} stays {"n":2}.
        co_return result->is_string() ? std::string(result->as_string()) : json::serialize(*result);
      }
    }
    co_return json::serialize(reply);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  spdlog::error("Integration tool {} failed: {}", net::log_safe(tool_name), net::log_safe(failure));
  co_return "Error executing " + tool_name + ": " + failure;
}

}  // namespace vexo::tools
