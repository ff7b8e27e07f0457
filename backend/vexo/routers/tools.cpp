// The tool routes: outside an agent run, the cloud tunnel runs tools on this machine through
// them (run, terminal, profile), smart scripts reach the language model (complete), and any
// client lists the tools. Only the built-in handlers that this machine carries run here.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "net/client.h"
#include "net/log_text.h"
#include "net/race.h"
#include "net/runtime.h"
#include "net/validate.h"
#include "vexo/agent/approval.h"
#include "vexo/config/settings.h"
#include "vexo/llm/auth_client.h"
#include "vexo/llm/cloud.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/llm_client.h"
#include "vexo/routers/routers.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/executor.h"
#include "vexo/tools/families.h"
#include "vexo/tools/texts.h"
#include "vexo/tools/utf8_text.h"
#include "text/text.h"

namespace vexo::routers {

namespace json = boost::json;

namespace {

// Tools the tunnel may run without approval when TUNNEL_REQUIRE_APPROVAL is on.
constexpr std::string_view kTunnelSafeTools[] = {
    "check_vitals", "chrome_get_page_content", "chrome_get_tabs", "chrome_wait_for_page",
    "contacts_get", "contacts_list", "contacts_search", "convert_document", "document_info",
    "download_doc", "extract_pdf_tables", "get_current_time", "get_sensory_status", "git_status",
    "glob_files", "grep", "halvo_account_info", "halvo_docs_get", "halvo_docs_get_collection",
    "halvo_docs_list", "halvo_docs_list_collections", "halvo_docs_read", "halvo_get_credits",
    "halvo_ping_get_messages", "halvo_ping_get_thread", "halvo_ping_list_channels",
    "list_agents", "list_alarms", "list_channels", "list_custom_tools", "list_directory",
    "list_documents", "list_processes", "list_recurring_tasks", "list_skills", "list_tasks",
    "list_terminals", "local_music_detect", "local_music_now_playing", "lsp_definition",
    "lsp_diagnostics", "lsp_hover", "lsp_references", "neon_get_connection_uri",
    "neon_list_projects", "ocr_pdf", "pick_task", "powerpoint_get_info", "presentation_info",
    "read_doc", "read_document", "read_docx_structure", "read_emails", "read_file",
    "read_image", "read_memory", "read_presentation", "read_presentation_style",
    "read_process_log", "read_terminal", "safari_get_page_content", "safari_get_tabs",
    "safari_wait_for_page", "search_files", "search_in_chats", "search_memory",
    "search_skills", "take_screenshot", "vercel_deployment_status", "vercel_list_deployments",
    "web_fetch", "web_search", "youtube_music_now_playing", "youtube_music_playlist_tracks",
    "youtube_music_playlists", "youtube_music_queue", "youtube_music_search"};

// Compares whole names, so a tool that is not on the list, including an unknown one, counts as
// needing approval.
bool is_tunnel_safe(std::string_view tool) {
  return std::find(std::begin(kTunnelSafeTools), std::end(kTunnelSafeTools), tool) !=
         std::end(kTunnelSafeTools);
}

// The first 120 characters of a result for the debug log, line feeds as blanks.
std::string log_excerpt(const std::string& text) {
  // A placeholder, so that a tool which returned nothing can be told from a log line that was cut.
  if (text.empty()) return "(empty)";
  return net::log_safe(tools::utf8::prefix(text, 120));
}

// Taken from the dispatch table at each call, so /list and /profile name the same tools.
json::array tool_names() {
  json::array out;
  for (const auto& n : tools::route_tool_names()) out.emplace_back(n);
  return out;
}

// These macros are fixed when the program is built, so this tells which compiler built it and not
// which one the machine has. Clang sets them as well, to 4.2.1.
std::string compiler_version() {
  return std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
}

// Combines what the system reports with the current settings. Both system calls go unchecked, and
// the zeroed buffers turn a failed call into empty strings.
json::object machine_profile() {
  struct utsname u {};
  ::uname(&u);
  // The last byte is kept out of the call, so a name that fills the buffer still ends in a zero.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const auto& s = config::settings();
  return json::object{{"hostname", std::string(host)},
                      {"platform", std::string(u.sysname)},
                      {"platform_version", std::string(u.version)},
                      {"architecture", std::string(u.machine)},
                      {"runtime_version", compiler_version()},
                      {"workspace_dir", s.WORKSPACE_DIR.string()},
                      {"available_tools", tool_names()},
                      {"browser", s.resolve_browser()}};
}

// The user's approval of a command asked by these routes (conversation "tunnel", 60 s).
net::awaitable<ApprovalAnswer> ask(std::string command, json::object args) {
  // The request belongs to the tunnel's conversation and not to a chat, and a new id each time
  // keeps two waiting requests apart.
  std::optional<std::string> seq = std::string(tools::kTunnelSequenceId);
  std::optional<std::string> id = new_approval_id();
  co_return co_await get_approval_manager().request_approval(std::move(command), std::move(args),
                                                             std::move(seq), std::move(id));
}

// Tool output, tool errors and refused approvals all go out in this form with a success status, so
// the caller reads the text to tell them apart.
net::Response result(std::string text) {
  return net::Response::json(json::object{{"result", std::move(text)}});
}

// The refusal is written as a tool result and must start with "Error: ". Those seven characters
// are cut off, because the 403 status already says it: "Error: not allowed" becomes "not allowed".
void check_sandbox(const json::object& args) {
  if (auto refusal = tools::sandbox_refusal(args)) {
    throw net::HttpError(403, refusal->substr(std::string_view("Error: ").size()));
  }
}

// The gateway's streamed answer, its text deltas joined and trimmed.
std::string collect_stream(std::string_view body_so_far, std::string& pending, bool& done) {
  // Pieces arrive cut at any point, so they are gathered in pending and only whole lines are read.
  // If the first piece is data: {"choi and the rest of the line follows later, the first call
  // returns nothing and keeps those 12 characters for the next. Trimming the joined text is left
  // to the caller.
  std::string out;
  pending.append(body_so_far);
  std::size_t start = 0;
  while (!done) {
    // The position moves on line by line and the read part is erased once at the end, which avoids
    // shifting the buffer for each line.
    const auto nl = pending.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(pending.data() + start, nl - start);
    start = nl + 1;
    // Lines may end in CR LF; without this the end marker would not compare equal.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines and other fields of the event stream carry no text and are passed over.
    if (!line.starts_with("data:")) continue;
    std::string_view payload = line.substr(5);
    while (!payload.empty() && (payload.front() == ' ' || payload.front() == '\t')) {
      payload.remove_prefix(1);
    }
    while (!payload.empty() && (payload.back() == ' ' || payload.back() == '\t')) {
      payload.remove_suffix(1);
    }
    // The flag belongs to the caller and stays set, so later calls read nothing more and return an
    // empty text.
    if (payload == "[DONE]") {
      done = true;
      break;
    }
    json::error_code ec;
    // Parsing with an error code lets a malformed line be skipped instead of ending the whole
    // completion with an exception.
    const json::value v = json::parse(payload, ec);
    if (ec || !v.is_object()) continue;
    const auto* choices = v.as_object().if_contains("choices");
    // Events without choices are normal in such a stream and are skipped. Only the first choice is
    // read, so the pieces of several answers are not mixed.
    if (!choices || !choices->is_array() || choices->as_array().empty()) continue;
    const auto* first = choices->as_array()[0].if_object();
    const auto* delta = first ? first->if_contains("delta") : nullptr;
    const auto* content =
        delta && delta->is_object() ? delta->as_object().if_contains("content") : nullptr;
    // A delta may carry only a role, or null as its content; neither adds text.
    if (content && content->is_string()) out += std::string(content->as_string());
  }
  // What remains is the unfinished last line, which the next call completes.
  pending.erase(0, start);
  return out;
}


}  // namespace

net::Router tools_router() {
  net::Router r("/api/tools");

  r.post("/terminal", [](net::Request& req) -> net::awaitable<net::Response> {
    auto body = net::validate_body(
        req, {{"command", net::FieldType::String, true},
              {"working_directory", net::FieldType::String, false},
              {"timeout", net::FieldType::Int, false, 60, false, 0.0}});
    // Comes before the approval, so the user is not asked about a command that would be refused
    // anyway.
    check_sandbox(body);
    if (config::settings().TERMINAL_REQUIRE_APPROVAL) {
      std::string command(body["command"].as_string());
      auto answer = co_await ask(std::move(command), body);
      if (!answer.approved) {
        // A refusal is returned as ordinary result text with the user's message attached, so the
        // caller sees why nothing ran.
        co_return result(std::string(tools::texts::kCommandNotExecuted) + answer.message);
      }
    }
    auto ctx = tools::ToolContext::tunnel();
    // Passes on just these three fields. The time limit travels as an argument for the handler,
    // whereas /run races the handler against a timer.
    json::object args{{"command", body["command"]},
                      {"working_directory", body["working_directory"]},
                      {"timeout", body["timeout"]}};
    co_return result(co_await tools::families::handle_execute_terminal(ctx, args));
  });

  r.post("/run", [](net::Request& req) -> net::awaitable<net::Response> {
    auto body = net::validate_body(req, {{"tool_name", net::FieldType::String, true},
                                         {"args", net::FieldType::Object, false, json::object{}}});
    const std::string tool(body["tool_name"].as_string());
    // Null arguments become an empty object, so the sandbox check, the approval and the handler
    // can rely on an object.
    const json::object args = body["args"].is_object() ? body["args"].as_object() : json::object{};
    check_sandbox(args);

    const auto& s = config::settings();
    // At most one question is asked per call. A tool that needs command approval is asked about
    // here when that setting is on, even if the tunnel setting is on too. With the command setting
    // off, the same tool falls to the second test, where only names on the safe list, such as
    // read_file, pass without a question.
    if (s.TERMINAL_REQUIRE_APPROVAL && tools::needs_command_approval(tool)) {
      std::string command = tools::approval_command_text(tool, args);
      auto answer = co_await ask(std::move(command), args);
      if (!answer.approved) {
        co_return result(std::string(tools::texts::kCommandNotExecuted) + answer.message);
      }
    } else if (s.TUNNEL_REQUIRE_APPROVAL && !is_tunnel_safe(tool)) {
      // The line shown to the user has its arguments cut to a prefix of 300, while the object
      // below carries them in full.
      const std::string shown = tool + "(" + tools::utf8::prefix(json::serialize(args), 300) + ")";
      json::object asked{{"tool_name", tool}, {"args", args}, {"origin", "tunnel"}};
      auto answer = co_await ask(shown, std::move(asked));
      if (!answer.approved) {
        co_return result(std::string(tools::texts::kToolNotExecuted) + answer.message);
      }
    }

    // No handler means that this machine does not carry the tool, which is answered with 404 and
    // not with a result text.
    const tools::ToolHandler* handler = tools::route_handler(tool);
    if (!handler) {
      spdlog::warn("Tunnel tool not available on this machine: {}", net::log_safe(tool));
      throw net::HttpError(404, std::string(tools::texts::kNotAvailable) + tool);
    }
    // The executor's time-out, as in a chat turn: it ends the handler, whose blocking work
    // stops with it.
    using namespace boost::asio::experimental::awaitable_operators;
    const auto timeout = tools::executor_timings().timeout_for(tool);
    // The context and the arguments live in this coroutine and the handler is awaited here, so
    // both outlast it.
    auto ctx = tools::ToolContext::tunnel();
    std::string text;
    std::string failure;
    try {
      // The operator takes the first side that succeeds and cancels the other. A handler that
      // threw would not count as a success, and the answer would wait for the timer; settled turns
      // its outcome into a value, so a failure ends the race at once. Index 0 is the handler, and
      // get() then returns its text or throws its error into the handlers below.
      auto raced = co_await (net::settled((*handler)(ctx, args)) || net::sleep_for(timeout));
      if (raced.index() == 0) {
        text = std::get<0>(std::move(raced)).get();
      } else {
        spdlog::warn("Tunnel tool {} timed out after {} ms", net::log_safe(tool), timeout.count());
        text = tools::timed_out_text(tool, timeout);
      }
    } catch (const boost::system::system_error& e) {
      // An aborted operation is treated as the cancellation of this request and passed up; it is
      // not reported as a failure of the tool.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A failed tool still answers with a success status, its error written as result text in the
    // form that tools use themselves.
    if (!failure.empty()) {
      spdlog::error("Tunnel tool {} failed: {}", net::log_safe(tool), net::log_safe(failure));
      text = "Error: " + failure;
    }
    spdlog::debug("Tunnel tool {} result: {}", net::log_safe(tool), log_excerpt(text));
    co_return result(std::move(text));
  });

  r.post("/complete", [](net::Request& req) -> net::awaitable<net::Response> {
    auto body = net::validate_body(req, {{"prompt", net::FieldType::String, true},
                                         {"system", net::FieldType::String, false},
                                         {"model", net::FieldType::String, false},
                                         {"temperature", net::FieldType::Number, false, 0.3},
                                         {"max_tokens", net::FieldType::Int, false, 1024, true, 0.0}});
    // Prepares the account so that the proxy's address and headers can be asked for. A failure
    // here is only logged, as the test for the address below decides whether the request can go
    // on.
    try {
      llm::get_halvo_auth_client().load_tokens_from_db();
      auto client = llm::cloud_db_client();
      // The organisation is fetched only when it is not cached yet, which spares later completions
      // a round trip.
      if (client && !client->cached_org_id()) co_await client->get_org_id();
    } catch (const std::exception& e) {
      spdlog::debug("Completion: account not ready: {}", e.what());
    }
    const std::optional<std::string> base = llm::cloud().orbek_base_url();
    if (!base) throw net::HttpError(503, "Orbek proxy not available");

    const std::string model = body["model"].is_string()
                                  ? std::string(body["model"].as_string())
                                  : config::settings().DEFAULT_MODEL;
    json::array messages;
    // The system message has to stand before the user's, and it is left out when the caller gave
    // none.
    if (body["system"].is_string()) {
      messages.push_back(json::object{{"role", "system"}, {"content", body["system"]}});
    }
    messages.push_back(json::object{{"role", "user"}, {"content", body["prompt"]}});
    net::ClientRequest out;
    out.method = "POST";
    out.url = *base + "/chat/completions";
    out.timeout = std::chrono::seconds(120);
    for (auto& [k, v] : co_await llm::cloud().orbek_auth_headers()) out.headers.set(k, v);
    out.headers.set("Content-Type", "application/json");
    // The gateway is asked for a stream although the caller gets one whole text; collect_stream
    // joins the pieces.
    out.body = json::serialize(json::object{{"model", llm::to_tarnix(model)},
                                            {"messages", std::move(messages)},
                                            {"temperature", body["temperature"]},
                                            {"max_tokens", body["max_tokens"]},
                                            {"stream", true}});
    // The callback below holds these by reference. They must outlive the fetch, and pending has to
    // persist between pieces because it carries the unfinished line.
    std::string text, pending;
    bool done = false;
    net::ClientResponse answer;
    try {
      answer = co_await net::http_client().fetch_stream(
          std::move(out), [&](std::string_view piece) -> net::awaitable<bool> {
            text += collect_stream(piece, pending, done);
            // Asks for more until the end marker has been seen, so reading does not wait for the
            // gateway to close the connection.
            co_return !done;
          });
    } catch (const net::ClientError& e) {
      // The gateway could not be reached or broke off: a failure of the proxy, not of ours.
      spdlog::warn("Completion proxy failed: {}", net::log_safe(e.what()));
      throw net::HttpError(502, std::string("Proxy error: ") + e.what());
    }
    // Any status but 200 becomes a 502, since the fault lies with the gateway. The log gets a
    // longer excerpt of its answer than the caller does.
    if (answer.status != 200) {
      spdlog::warn("Completion proxy answered {}: {}", answer.status,
                   net::log_safe(answer.body, 500));
      throw net::HttpError(502, "Proxy returned " + std::to_string(answer.status) + ": " +
                                    tools::utf8::prefix(answer.body, 200));
    }
    // A stream may end without a line feed after its last event, which then still waits in
    // pending. Adding the line feed lets collect_stream read it as a whole line. After the end
    // marker the remainder is ignored.
    if (!done && !pending.empty()) {
      pending += '\n';
      text += collect_stream("", pending, done);
    }
    // Trimmed only here, on the joined text, because blanks at the edges of single pieces separate
    // words.
    co_return result(halvo::text::trimmed(text, halvo::text::kLineSpace));
  });

  r.get("/list", [](net::Request&) -> net::awaitable<net::Response> {
    co_return net::Response::json(json::object{{"tools", tool_names()}});
  });

  r.get("/profile", [](net::Request&) -> net::awaitable<net::Response> {
    // Built anew for each request, so the workspace and the browser follow the current settings.
    co_return net::Response::json(machine_profile());
  });

  return r;
}

}  // namespace vexo::routers
