// The language-server routes of the applications API: the diagnostics of one file of an
// application, from its text on disk or from the text an editor holds.
#include "vexo/routers/applications/concerns.h"

#include <fstream>
#include <functional>
#include <sstream>

#include "net/runtime.h"
#include "net/validate.h"
#include "text/text.h"
#include "vexo/apps/project_folder.h"
#include "vexo/lsp/lsp_manager.h"
#include "vexo/security/sandbox.h"

namespace vexo::routers::applications {

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The GET route asks for diagnostics at once and passes this wait. The POST route first sleeps for
// kNotifySettle and then passes the shorter kNotifyWait, 500 ms and 300 ms.
constexpr auto kReadWait = 500ms;
constexpr auto kNotifySettle = 500ms;
constexpr auto kNotifyWait = 300ms;

// The file of the application the request names, resolved inside its folder.
fs::path requested_file(const net::Request& req, std::string_view path) {
  // The folder is resolved before the path is placed inside it, so both are compared in resolved
  // form. It touches the disk, and both routes therefore call it through offload.
  const fs::path folder = apps::_validate_project(req.path_param("name"));
  return apps::resolve_inside(security::resolve_path(folder.string()), path);
}

std::int64_t int_at(const json::value* v, std::int64_t fallback) {
  return v && v->is_int64() ? v->as_int64() : fallback;
}

std::string text_at(const json::value* v) { return v && v->is_string() ? std::string(v->as_string()) : ""; }

// Null in gives null out, so lookups can be chained without checks: a diagnostic without "range"
// yields null for start and end, and all four positions become 0.
const json::value* member(const json::value* v, std::string_view key) {
  return v && v->is_object() ? v->as_object().if_contains(key) : nullptr;
}

// line, character, end_line, end_character, severity, message, source; in that order.
json::object route_diagnostic(const json::value& d) {
  const auto* range = member(&d, "range");
  const auto* start = member(range, "start");
  const auto* end = member(range, "end");
  // boost::json::object keeps the order of insertion, so the order of these assignments is the
  // order in the answer.
  json::object out;
  out["line"] = int_at(member(start, "line"), 0);
  out["character"] = int_at(member(start, "character"), 0);
  out["end_line"] = int_at(member(end, "line"), 0);
  out["end_character"] = int_at(member(end, "character"), 0);
  // A server may leave the severity out; 3 is "Information" in the Language Server Protocol.
  out["severity"] = int_at(member(&d, "severity"), 3);
  out["message"] = text_at(member(&d, "message"));
  out["source"] = text_at(member(&d, "source"));
  return out;
}

net::Response diagnostics_answer(const json::array& diags) {
  json::array list;
  for (const auto& d : diags) list.push_back(route_diagnostic(d));
  return net::Response::json(json::object{{"diagnostics", std::move(list)}});
}

}  // namespace

// Both routes hand the manager the current text before they ask for diagnostics, as the answer
// would otherwise concern an older text.
net::Router lsp_routes() {
  net::Router r;
  r.get("/{name}/lsp/diagnostics", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string path = net::query_required(req, "path");
    const fs::path file = co_await net::offload([&req, &path] { return requested_file(req, path); });
    // offload takes only references: GCC 12 destroys a job that owns something twice.
    const auto read = [&file]() -> std::optional<std::string> {
      // With the error code a missing file, a folder or a failed check ends as nullopt instead of
      // an exception.
      std::error_code ec;
      if (!fs::is_regular_file(file, ec)) return std::nullopt;
      std::ifstream in(file, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      return halvo::text::repair_utf8(s.str());
    };
    const auto text = co_await net::offload(read);
    // No readable text is not an error for the caller: the answer is an empty list, and the
    // manager is not told about the file.
    if (!text) co_return diagnostics_answer({});
    auto& m = lsp::get_lsp_manager();
    co_await m.notify_file_changed(file.string(), *text);
    const auto diags = co_await m.get_diagnostics(file.string(), kReadWait, lsp::diagnostic_waits().cap);
    co_return diagnostics_answer(diags);
  });

  r.post("/{name}/lsp/notify", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"path", net::FieldType::String, true},
                                               {"content", net::FieldType::String, true}});
    const std::string path(body.at("path").as_string());
    const fs::path file = co_await net::offload([&req, &path] { return requested_file(req, path); });
    auto& m = lsp::get_lsp_manager();
    // The text comes from the request, so edits not yet saved are diagnosed too; this route does
    // not write them to disk.
    co_await m.notify_file_changed(file.string(), std::string(body.at("content").as_string()));
    co_await net::sleep_for(kNotifySettle);
    const auto diags = co_await m.get_diagnostics(file.string(), kNotifyWait, lsp::diagnostic_waits().cap);
    co_return diagnostics_answer(diags);
  });
  return r;
}

}  // namespace vexo::routers::applications
