// The loop-back tool routes through which the cloud tunnel runs tools on this machine.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>

#include <spdlog/spdlog.h>
#include <boost/json/serialize.hpp>

#include "net/validate.h"
#include "vexo/config/settings.h"
#include "vexo/routers/local_tools.h"
#include "vexo/routers/routers.h"
#include "vexo/security/sandbox.h"

namespace vexo::routers {

namespace json = boost::json;

namespace {

// Tools the tunnel may run without approval when TUNNEL_REQUIRE_APPROVAL is on.
constexpr std::string_view kTunnelSafeTools[] = {"check_vitals",
                                                 "chrome_get_page_content",
                                                 "chrome_get_tabs",
                                                 "chrome_wait_for_page",
                                                 "contacts_get",
                                                 "contacts_list",
                                                 "contacts_search",
                                                 "convert_document",
                                                 "document_info",
                                                 "download_doc",
                                                 "extract_pdf_tables",
                                                 "get_current_time",
                                                 "get_sensory_status",
                                                 "git_status",
                                                 "glob_files",
                                                 "grep",
                                                 "halvo_account_info",
                                                 "halvo_docs_get",
                                                 "halvo_docs_get_collection",
                                                 "halvo_docs_list",
                                                 "halvo_docs_list_collections",
                                                 "halvo_docs_read",
                                                 "halvo_get_credits",
                                                 "halvo_ping_get_messages",
                                                 "halvo_ping_get_thread",
                                                 "halvo_ping_list_channels",
                                                 "list_agents",
                                                 "list_alarms",
                                                 "list_channels",
                                                 "list_custom_tools",
                                                 "list_directory",
                                                 "list_documents",
                                                 "list_processes",
                                                 "list_recurring_tasks",
                                                 "list_skills",
                                                 "list_tasks",
                                                 "list_terminals",
                                                 "local_music_detect",
                                                 "local_music_now_playing",
                                                 "lsp_definition",
                                                 "lsp_diagnostics",
                                                 "lsp_hover",
                                                 "lsp_references",
                                                 "neon_get_connection_uri",
                                                 "neon_list_projects",
                                                 "ocr_pdf",
                                                 "pick_task",
                                                 "powerpoint_get_info",
                                                 "presentation_info",
                                                 "read_doc",
                                                 "read_document",
                                                 "read_docx_structure",
                                                 "read_emails",
                                                 "read_file",
                                                 "read_image",
                                                 "read_memory",
                                                 "read_presentation",
                                                 "read_presentation_style",
                                                 "read_process_log",
                                                 "read_terminal",
                                                 "safari_get_page_content",
                                                 "safari_get_tabs",
                                                 "safari_wait_for_page",
                                                 "search_files",
                                                 "search_in_chats",
                                                 "search_memory",
                                                 "search_skills",
                                                 "take_screenshot",
                                                 "vercel_deployment_status",
                                                 "vercel_list_deployments",
                                                 "web_fetch",
                                                 "web_search",
                                                 "youtube_music_now_playing",
                                                 "youtube_music_playlist_tracks",
                                                 "youtube_music_playlists",
                                                 "youtube_music_queue",
                                                 "youtube_music_search"};

bool is_tunnel_safe(std::string_view tool) {
  for (auto t : kTunnelSafeTools) {
    if (t == tool) return true;
  }
  return false;
}

std::string string_field(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return {};
  if (const auto* s = it->value().if_string()) return std::string(*s);
  return {};
}

std::string first_chars(std::string s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

// The first 120 characters of a result for the debug log, line feeds as blanks.
std::string log_excerpt(const std::string& text) {
  if (text.empty()) return "(empty)";
  std::string s = first_chars(text, 120);
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

json::object run_body(const net::Request& req) {
  auto body = net::validate_body(req, {{"tool_name", net::FieldType::String, true},
                                       {"args", net::FieldType::Object, false, json::object{}}});
  if (body["args"].is_null()) body["args"] = json::object{};
  return body;
}

std::string compiler_version() {
  return std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
}

json::object machine_profile() {
  struct utsname u {};
  ::uname(&u);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  json::array tools;
  for (const auto& n : local_tool_names()) tools.push_back(json::string(n));
  const auto& s = config::settings();
  return json::object{{"hostname", std::string(host)},
                      {"platform", std::string(u.sysname)},
                      {"platform_version", std::string(u.version)},
                      {"architecture", std::string(u.machine)},
                      {"runtime_version", compiler_version()},
                      {"workspace_dir", s.WORKSPACE_DIR.string()},
                      {"available_tools", std::move(tools)},
                      {"browser", s.resolve_browser()}};
}

}  // namespace

net::Router tools_router() {
  net::Router r("/api/tools");

  r.post("/terminal", [](net::Request& req) -> net::awaitable<net::Response> {
    auto body = net::validate_body(
        req, {{"command", net::FieldType::String, true},
              {"working_directory", net::FieldType::String, false},
              {"timeout", net::FieldType::Int, false, kTerminalDefaultTimeout, false}});
    if (config::settings().TERMINAL_REQUIRE_APPROVAL) {
      auto answer = co_await approval_requester()(string_field(body, "command"), body, "tunnel");
      if (!answer.approved) {
        co_return net::Response::json(
            json::object{{"result", "\xE2\x9B\x94 Command not executed: " + answer.message}});
      }
    }
    TunnelContext ctx;
    json::object args{{"command", body["command"]},
                      {"working_directory", body["working_directory"]},
                      {"timeout", body["timeout"]}};
    std::string result = co_await handle_execute_terminal(ctx, args);
    co_return net::Response::json(json::object{{"result", std::move(result)}});
  });

  r.post("/run", [](net::Request& req) -> net::awaitable<net::Response> {
    auto body = run_body(req);
    const std::string tool = std::string(body["tool_name"].as_string());
    const json::object args = body["args"].as_object();

    for (const char* name : kPathArguments) {
      const std::string value = string_field(args, name);
      if (value.empty()) continue;
      try {
        security::validate_path(value);
      } catch (const security::SandboxViolation& e) {
        throw net::HttpError(403, e.what());
      }
    }

    const auto& handlers = local_tool_handlers();
    auto it = handlers.find(tool);
    if (it == handlers.end()) {
      spdlog::warn("Tunnel tool not available on this machine: {}", tool);
      throw net::HttpError(404, "Tool not available on this machine: " + tool);
    }

    const auto& s = config::settings();
    if (tool == "execute_terminal" && s.TERMINAL_REQUIRE_APPROVAL) {
      auto answer = co_await approval_requester()(string_field(args, "command"), args, "tunnel");
      if (!answer.approved) {
        co_return net::Response::json(
            json::object{{"result", "\xE2\x9B\x94 Command not executed: " + answer.message}});
      }
    } else if (s.TUNNEL_REQUIRE_APPROVAL && !is_tunnel_safe(tool)) {
      const std::string shown = tool + "(" + first_chars(json::serialize(args), 300) + ")";
      json::object asked{{"tool_name", tool}, {"args", args}, {"origin", "tunnel"}};
      auto answer = co_await approval_requester()(shown, std::move(asked), "tunnel");
      if (!answer.approved) {
        co_return net::Response::json(
            json::object{{"result", "\xE2\x9B\x94 Tool not executed: " + answer.message}});
      }
    }

    TunnelContext ctx;
    std::string result;
    std::string failure;
    try {
      result = co_await it->second(ctx, args);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      spdlog::error("Tunnel tool {} failed: {}", tool, failure);
      result = "Error: " + failure;
    }
    spdlog::debug("Tunnel tool {} result: {}", tool, log_excerpt(result));
    co_return net::Response::json(json::object{{"result", std::move(result)}});
  });

  r.get("/profile", [](net::Request&) -> net::awaitable<net::Response> {
    co_return net::Response::json(machine_profile());
  });

  return r;
}

}  // namespace vexo::routers
