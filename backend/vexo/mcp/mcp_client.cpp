/*
 * Opens a session with one MCP server, lists its tools and runs calls on it. Each public connect
 * method prepares an awaitable that yields a transport; `connect` awaits it and passes the
 * transport to `open_session`, which gives it to a JSON-RPC peer, does the handshake and reads the
 * tool list. A failure on that path goes through `close_resources`, which resets the shared state:
 * `peer_`, the borrowed `transport_`, `connected_` and `cached_tools_`. `call_tool` needs a
 * finished connection and, like the handshake and the listing, sends through `request`, which
 * applies the client's timeout.
 */
#include "vexo/mcp/mcp_client.h"

#include <fmt/format.h>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "net/task.h"
#include "vexo/coding/node_manager.h"
#include "vexo/jsonrpc/jsonrpc.h"
#include "vexo/mcp/runtimes.h"
#include "vexo/mcp/transports.h"

namespace vexo::mcp {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The backend's version, as its health answer gives it.
constexpr const char* kClientVersion = "1.0.0";

// The server may answer the handshake with an older version than the one offered; these three are
// taken. An empty string, which `open_session` passes when the server names no version, is
// refused.
bool accepted_version(std::string_view v) { return v == "2025-06-18" || v == "2025-03-26" || v == "2024-11-05"; }

// The server's requests: a ping is answered, anything else is not offered (no roots,
// sampling or elicitation).
asio::awaitable<json::value> answer_server(std::string method, json::value params) {
  (void)params;
  if (method == "ping") co_return json::object{};
  // The peer turns this throw into an error answer: `roots/list` gets code -32601 with "Method not
  // found: roots/list".
  throw jsonrpc::RpcError(jsonrpc::kMethodNotFound, "Method not found: " + method);
}

}  // namespace

std::string timeout_text(double seconds) { return fmt::format("timed out after {}s", seconds); }

// `isError` is not looked at, so a tool's own error comes back as its text, just like a success.
std::string result_text(const json::value& result) {
  const json::array* content = nullptr;
  if (const auto* o = result.if_object()) {
    if (const auto* c = o->if_contains("content")) content = c->if_array();
  }
  // Covers a result that is no object, a missing `content`, one that is no array, and an empty
  // array.
  if (!content || content->empty()) return "Tool returned no content";
  std::string out;
  bool first = true;
  for (const auto& block : *content) {
    // A flag is used rather than a test for empty output, because the first block's text may
    // itself be empty: "" and "b" must give "\nb".
    if (!first) out += '\n';
    first = false;
    const auto* b = block.if_object();
    const json::value* type = b ? b->if_contains("type") : nullptr;
    const json::value* text = b ? b->if_contains("text") : nullptr;
    // A block typed "text" whose `text` is missing or no string falls through to the JSON form, so
    // it still shows in the output.
    if (type && type->is_string() && type->as_string() == "text" && text && text->is_string()) {
      out += text->as_string();
    } else {
      out += json::serialize(block);
    }
  }
  return out;
}

MCPClient::MCPClient(std::string name, std::int64_t timeout_ms) : name_(std::move(name)), timeout_ms_(timeout_ms) {}

MCPClient::~MCPClient() {
  // A destructor cannot await, so it closes the peer but does not run the transport's `shutdown`;
  // `disconnect` does both.
  if (peer_) peer_->close();
}

int MCPClient::pid() const { return transport_ ? transport_->pid() : -1; }

std::chrono::steady_clock::duration MCPClient::timeout() const { return std::chrono::milliseconds(timeout_ms_); }

asio::awaitable<json::value> MCPClient::request(std::string method, json::value params) {
  // The id the peer gives this request: it counts up without suspending first.
  auto peer = peer_;
  // With `last_id()` at 4 the request below goes out as 5. No suspension may come between this
  // line and that request, or another call could take the number and the cancellation would name
  // the wrong request.
  const std::int64_t id = peer->last_id() + 1;
  bool timed_out = false;
  json::value result;
  try {
    result = co_await peer->request(std::move(method), std::move(params), timeout());
  } catch (const jsonrpc::Timeout&) {
    // `co_await` is not allowed inside a catch handler, so the handler sets a flag and the
    // notification is sent after it.
    timed_out = true;
  }
  if (timed_out) {
    json::object cancelled{{"requestId", id}, {"reason", "timed out"}};
    co_await peer->notify("notifications/cancelled", std::move(cancelled));
    throw std::runtime_error(timeout_text(timeout_s()));
  }
  co_return result;
}

asio::awaitable<void> MCPClient::open_session(std::unique_ptr<McpTransport> transport) {
  // Taken before the move below, which empties `transport`. The raw pointer is valid as long as
  // the peer, its owner, lives.
  transport_ = transport.get();
  jsonrpc::Handlers h;
  h.request = answer_server;
  h.notification = [](std::string_view, const json::value&) {};  // the tool list is read at connection only
  peer_ = std::make_shared<jsonrpc::Peer>(std::move(transport), std::move(h),
                                          jsonrpc::Options{.default_error = "MCP error", .gone = "connection closed"});
  peer_->start(co_await asio::this_coro::executor);
  json::object params{{"protocolVersion", kProtocolVersion},
                      {"capabilities", json::object{}},
                      {"clientInfo", json::object{{"name", "vexo"}, {"version", kClientVersion}}}};
  const json::value result = co_await request("initialize", std::move(params));
  std::string version;
  if (const auto* o = result.if_object()) {
    if (const auto* v = o->if_contains("protocolVersion"); v && v->is_string()) version = v->as_string();
  }
  if (!accepted_version(version)) throw std::runtime_error("unsupported protocol version " + version);
  // Must come before the next message: over streamable HTTP, requests after `initialize` carry the
  // agreed version in a header.
  transport_->initialized(version);
  json::value none = json::object{};
  if (!co_await peer_->notify("notifications/initialized", std::move(none))) {
    throw std::runtime_error("connection closed");
  }
  // Set before the listing, which handles its own failures: a server whose `tools/list` fails
  // stays connected with no tools.
  connected_ = true;
  co_await refresh_tools();
}

// Collects all pages into a local list and replaces the cache at the end, so a failure on a later
// page also drops the tools of the earlier ones. The timeout applies to each page's request, not
// to the whole listing.
asio::awaitable<void> MCPClient::refresh_tools() {
  if (!peer_) co_return;
  std::vector<ToolInfo> tools;
  std::string failure;
  try {
    std::string cursor;
    // The page limit ends the loop for a server that keeps handing out cursors; the tools read so
    // far are kept. Eleven tools at four a page take three requests.
    for (int page = 0; page < kMaxToolPages; ++page) {
      json::object params;
      if (!cursor.empty()) params["cursor"] = cursor;
      const json::value r = co_await request("tools/list", std::move(params));
      // Emptied after use, so that an answer without `nextCursor` ends the loop instead of asking
      // for the same page again.
      cursor.clear();
      const auto* o = r.if_object();
      if (!o) break;
      if (const auto* list = o->if_contains("tools"); list && list->is_array()) {
        for (const auto& t : list->as_array()) {
          const auto* to = t.if_object();
          if (!to) continue;
          const auto* name = to->if_contains("name");
          // An entry without a string name could not be called and is skipped. A description or
          // schema of the wrong type is merely left out.
          if (!name || !name->is_string()) continue;
          ToolInfo info{std::string(name->as_string()), {}, std::nullopt};
          if (const auto* d = to->if_contains("description"); d && d->is_string()) info.description = d->as_string();
          if (const auto* s = to->if_contains("inputSchema"); s && s->is_object()) info.input_schema = s->as_object();
          tools.push_back(std::move(info));
        }
      }
      if (const auto* next = o->if_contains("nextCursor"); next && next->is_string() && !next->as_string().empty()) {
        cursor = next->as_string();
      }
      if (cursor.empty()) break;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    spdlog::warn("MCP [{}] list_tools failed: {}", name_, failure);
    tools.clear();
  }
  cached_tools_ = std::move(tools);
}

// Also serves connections that failed halfway, so either pointer may be unset. The transport's
// shutdown is awaited before `peer_` is released, since the peer owns the transport.
asio::awaitable<void> MCPClient::close_resources() {
  if (peer_) peer_->close();
  if (transport_) {
    try {
      co_await transport_->shutdown();
    } catch (const std::exception& e) {
      spdlog::debug("MCP [{}] disconnect error: {}", name_, e.what());
    }
  }
  transport_ = nullptr;
  peer_.reset();
  connected_ = false;
  cached_tools_.clear();
}

asio::awaitable<void> MCPClient::connect(const char* via, asio::awaitable<std::unique_ptr<McpTransport>> open) {
  std::exception_ptr failure;
  try {
    auto transport = co_await std::move(open);
    co_await open_session(std::move(transport));
  } catch (...) {
    // Kept for later because the cleanup has to be awaited, which a handler cannot do. The client
    // is reset before the exception goes on, so the caller finds it disconnected.
    failure = std::current_exception();
  }
  if (failure) {
    co_await close_resources();
    spdlog::warn("MCP [{}] {} connection failed: {}", name_, via, net::describe(failure));
    std::rethrow_exception(failure);
  }
  spdlog::info("MCP [{}] connected via {} ({} tools)", name_, via, cached_tools_.size());
}

namespace {

// Takes its arguments by value: the coroutine body starts when `connect` awaits it, and so errors
// such as the empty command arise inside that method's try block.
asio::awaitable<std::unique_ptr<McpTransport>> stdio_transport(std::string name, std::vector<std::string> command,
                                                               std::optional<TextMap> env) {
  if (command.empty()) throw std::runtime_error("empty command");
  auto argv = co_await _resolve_command(std::move(command));
  // The children's environment (the chosen Node.js first on PATH), the record's entries over
  // it, never the per-launch token.
  auto environment = co_await coding::get_node_manager().get_env();
  if (env) {
    for (const auto& [k, v] : *env) environment.set(k, v);
  }
  // Comes after the record's entries, so an entry of that name cannot bring the token back.
  environment.unset("HALVO_PHONE_BACKEND_TOKEN");
  co_return start_stdio(name, std::move(argv), environment.entries());
}

// `open_streamable_http` returns a transport directly; this coroutine gives it the awaitable form
// `connect` takes and moves its exceptions into the try block there.
asio::awaitable<std::unique_ptr<McpTransport>> http_transport(std::string name, std::string url, TextMap headers,
                                                              std::chrono::milliseconds wait) {
  co_return open_streamable_http(name, std::move(url), std::move(headers), wait);
}

}  // namespace

asio::awaitable<void> MCPClient::connect_stdio(std::vector<std::string> command, std::optional<TextMap> env) {
  auto open = stdio_transport(name_, std::move(command), std::move(env));
  co_await connect("stdio", std::move(open));
}

asio::awaitable<void> MCPClient::connect_sse(std::string url, std::optional<TextMap> headers) {
  auto open = open_sse(name_, std::move(url), headers.value_or(TextMap{}), std::chrono::milliseconds(timeout_ms_));
  co_await connect("SSE", std::move(open));
}

asio::awaitable<void> MCPClient::connect_streamable_http(std::string url, std::optional<TextMap> headers) {
  auto open = http_transport(name_, std::move(url), headers.value_or(TextMap{}), std::chrono::milliseconds(timeout_ms_));
  co_await connect("Streamable HTTP", std::move(open));
}

asio::awaitable<std::string> MCPClient::call_tool(std::string tool, json::object arguments) {
  // `peer_` alone is not enough: it is already set during the handshake, before `connected_` is.
  if (!peer_ || !connected_) co_return "MCP server '" + name_ + "' is not connected";
  // The peer stays alive while this call waits, even when the client disconnects meanwhile.
  auto peer = peer_;
  std::string failure;
  try {
    json::object params{{"name", tool}, {"arguments", std::move(arguments)}};
    const json::value result = co_await request("tools/call", std::move(params));
    co_return result_text(result);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  spdlog::error("MCP [{}] call_tool({}) failed: {}", name_, tool, failure);
  co_return "MCP tool call failed: " + failure;
}

asio::awaitable<void> MCPClient::disconnect() {
  try {
    co_await close_resources();
  } catch (const std::exception& e) {
    spdlog::debug("MCP [{}] disconnect error: {}", name_, e.what());
  }
}

}  // namespace vexo::mcp
