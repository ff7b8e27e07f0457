// Language-server tools: diagnostics, hover, definitions and references of a source file, and
// the diagnostics the file tools append after a write.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <boost/json/serialize.hpp>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/lsp/lsp_manager.h"
#include "vexo/tools/families.h"
#include "vexo/tools/lsp_tools.h"

namespace vexo::tools::families {

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shorter of the two time limits handed to get_diagnostics; the longer one, the cap, comes
// from lsp::diagnostic_waits().
constexpr auto kDiagnosticsWait = 500ms;
constexpr auto kAutoWait = 300ms;

constexpr std::string_view kPositionProperties =
    R"J({"path":{"type":"string","description":"Absolute path to the file"},
        "line":{"type":"integer","description":"Line number (0-indexed)"},
        "character":{"type":"integer","description":"Column number (0-indexed)"}})J";

// The Family built by lsp() keeps a pointer to this table, so it has to stay at namespace scope
// and outlive every Family. Each name here must match a key in the handler map there.
const std::vector<ToolSpec> kLspDefinitions = {
    {"lsp_diagnostics",
     "Get diagnostics (errors, warnings) for a file from the language server. Useful after editing to check for "
     "type errors or syntax issues.",
     R"J({"path":{"type":"string","description":"Absolute path to the file"}})J", "path"},
    {"lsp_hover", "Get type information and documentation for a symbol at a specific position.", kPositionProperties,
     "path,line,character"},
    {"lsp_definition", "Go to definition of a symbol at a specific position.", kPositionProperties,
     "path,line,character"},
    {"lsp_references", "Find all references to a symbol at a specific position.", kPositionProperties,
     "path,line,character"},
};

// A missing or non-integer severity counts as 4 and reads HINT; an integer outside 1 to 4, such as
// 7, reads "?".
std::string lsp_severity_name(const json::object& d) {
  const auto* s = d.if_contains("severity");
  const std::int64_t v = s && s->is_int64() ? s->as_int64() : 4;
  switch (v) {
    case 1: return "ERROR";
    case 2: return "WARN";
    case 3: return "INFO";
    case 4: return "HINT";
    default: return "?";
  }
}

// Uses the same default of 4 as lsp_severity_name. The automatic diagnostics therefore drop an
// entry that has no severity, since they keep only 1 and 2.
std::int64_t lsp_severity(const json::object& d) {
  const auto* s = d.if_contains("severity");
  return s && s->is_int64() ? s->as_int64() : 4;
}

// Walks range, start, line and checks the type at each step, so a malformed value yields 0 rather
// than an exception. The result is 0-indexed, and callers add 1 before printing it.
std::int64_t lsp_start_line(const json::value& v) {
  if (!v.is_object()) return 0;
  const auto* r = v.as_object().if_contains("range");
  if (!r || !r->is_object()) return 0;
  const auto* s = r->as_object().if_contains("start");
  if (!s || !s->is_object()) return 0;
  const auto* l = s->as_object().if_contains("line");
  return l && l->is_int64() ? l->as_int64() : 0;
}

// A string comes back without quotes, any other value as its JSON text (the number 42 becomes
// "42"), and a missing key as an empty string.
std::string lsp_text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return "";
  return v->is_string() ? std::string(v->as_string()) : json::serialize(*v);
}

std::string lsp_file_name(const std::string& path) { return fs::path(path).filename().string(); }

// The file as strict UTF-8, or nothing.
net::awaitable<std::optional<std::string>> lsp_read_strict(std::string path) {
  // offload takes only references: GCC 12 destroys a job that owns something twice.
  const auto read = [&path]() -> std::optional<std::string> {
    // Binary mode hands over the bytes as they are on disk, so the text sent to the server has the
    // file's own line endings.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    // Bytes that are not valid UTF-8 end the same way as an unreadable file: no text, so the
    // caller sends no change to the server.
    if (!halvo::text::valid_utf8(text)) return std::nullopt;
    return text;
  };
  // The lambda holds only a reference to path. That works because path is a by-value parameter
  // living in this coroutine's frame, which stays alive until the awaited job is done.
  co_return co_await net::offload(read);
}

// The server gets the file's current text first (an open, then changes).
net::awaitable<void> lsp_ensure_file_open(const std::string& path) {
  // Best effort: an unreadable file or a failing notification is swallowed here, and the caller
  // goes on to ask its question anyway.
  try {
    auto text = co_await lsp_read_strict(path);
    if (text) co_await lsp::get_lsp_manager().notify_file_changed(path, *text);
  } catch (const std::exception&) {
  }
}

// "LSP {operation} unavailable: {reason}" when no server serves the file, else nothing.
net::awaitable<std::optional<std::string>> lsp_unavailable(const std::string& path, std::string_view operation) {
  auto& m = lsp::get_lsp_manager();
  // Called only after a query came back empty. Having a client means the empty answer is genuine,
  // so nothing is returned and the caller prints its own "no result" text.
  if (co_await m.ensure_client(path)) co_return std::nullopt;
  if (auto reason = m.get_failure_reason(path)) {
    co_return "LSP " + std::string(operation) + " unavailable: " + *reason;
  }
  co_return "LSP " + std::string(operation) + " lsp_unavailable for " + lsp_file_name(path);
}

// A missing argument becomes 0, the first line or column. A value that is present is passed on
// unchanged, whatever its JSON type.
json::value lsp_position_arg(const json::object& args, std::string_view key) {
  const auto* v = args.if_contains(key);
  return v ? *v : json::value(0);
}

net::awaitable<std::string> lsp_diagnostics(ToolContext&, const json::object& args) {
  const std::string path = string_arg(args, "path");
  if (path.empty()) co_return "Error: No path provided";
  try {
    // The server has to be given the current text before it is asked, or it could answer for an
    // older state of the file.
    co_await lsp_ensure_file_open(path);
    const auto diags =
        co_await lsp::get_lsp_manager().get_diagnostics(path, kDiagnosticsWait, lsp::diagnostic_waits().cap);
    if (diags.empty()) co_return "No diagnostics for " + lsp_file_name(path);
    std::string out = "Diagnostics for " + lsp_file_name(path) + " (" + std::to_string(diags.size()) + " issues):";
    // The header counts all the diagnostics but only the first 20 are listed: with 35 of them it
    // says "(35 issues)" above 20 lines.
    for (std::size_t i = 0; i < diags.size() && i < 20; ++i) {
      // Stands in for an entry that is not an object, which then prints as "L1 HINT: ". It is
      // static so that the reference d can bind to it without copying.
      static const json::object kNone;
      const json::object& d = diags[i].is_object() ? diags[i].as_object() : kNone;
      out += "\n  L" + std::to_string(lsp_start_line(diags[i]) + 1) + " " + lsp_severity_name(d);
      if (const std::string source = lsp_text(d, "source"); !source.empty()) out += " [" + source + "]";
      out += ": " + lsp_text(d, "message");
    }
    co_return out;
  } catch (const std::exception& e) {
    co_return std::string("LSP diagnostics unavailable: ") + e.what();
  }
}

// The "contents" of a hover may be a plain string, an object with a "value", or an array mixing
// both; each form is flattened to text. A result without "contents" yields "{}".
std::string lsp_hover_text(const json::value& result) {
  if (!result.is_object() || !result.as_object().contains("contents")) return "{}";
  const json::value& c = result.as_object().at("contents");
  // For {"kind":"markdown","value":"int x"} this gives just int x. An object without "value" is
  // kept whole as JSON, so no information is lost.
  const auto value_of = [](const json::value& v) -> std::string {
    if (v.is_object()) {
      const auto* inner = v.as_object().if_contains("value");
      if (inner) return inner->is_string() ? std::string(inner->as_string()) : json::serialize(*inner);
      return json::serialize(v);
    }
    return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
  };
  if (c.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < c.as_array().size(); ++i) {
      if (i) out += "\n";
      out += value_of(c.as_array()[i]);
    }
    return out;
  }
  return value_of(c);
}

net::awaitable<std::string> lsp_hover(ToolContext&, const json::object& args) {
  const std::string path = string_arg(args, "path");
  if (path.empty()) co_return "Error: No path provided";
  try {
    co_await lsp_ensure_file_open(path);
    auto result = co_await lsp::get_lsp_manager().hover(path, lsp_position_arg(args, "line"), lsp_position_arg(args, "character"));
    // No result can mean a missing server or simply nothing at that position. lsp_unavailable
    // tells the two apart, and is asked only in this case.
    if (!result) {
      if (auto why = co_await lsp_unavailable(path, "hover")) co_return *why;
      co_return "No hover info available at this position";
    }
    co_return lsp_hover_text(*result);
  } catch (const std::exception& e) {
    co_return std::string("LSP hover unavailable: ") + e.what();
  }
}

std::string lsp_location_line(const json::value& loc) {
  std::string uri;
  if (loc.is_object()) {
    const auto* u = loc.as_object().if_contains("uri");
    if (u && u->is_string()) uri = u->as_string();
  }
  if (uri.starts_with("file://")) uri.erase(0, 7);
  return "  " + uri + ":" + std::to_string(lsp_start_line(loc) + 1);
}

// Shared body of the definition and references tools; the flag selects the manager call, the
// wording and the length limit.
net::awaitable<std::string> lsp_locations(const json::object& args, bool references) {
  const std::string path = string_arg(args, "path");
  if (path.empty()) co_return "Error: No path provided";
  const std::string operation = references ? "references" : "definition";
  try {
    co_await lsp_ensure_file_open(path);
    auto& m = lsp::get_lsp_manager();
    const auto line = lsp_position_arg(args, "line");
    const auto character = lsp_position_arg(args, "character");
    json::array locs;
    if (references) {
      locs = co_await m.references(path, line, character);
    } else {
      locs = co_await m.definition(path, line, character);
    }
    // As with hover, an empty list is explained by the server's state first and reported as "not
    // found" only when a client exists.
    if (locs.empty()) {
      if (auto why = co_await lsp_unavailable(path, operation)) co_return *why;
      co_return references ? "No references found" : "No definition found";
    }
    std::string out = references ? "References (" + std::to_string(locs.size()) + " found):" : "Definition locations:";
    // References are cut at 20 lines and definitions at 10. The references header still gives the
    // full count.
    const std::size_t limit = references ? 20 : 10;
    for (std::size_t i = 0; i < locs.size() && i < limit; ++i) out += "\n" + lsp_location_line(locs[i]);
    co_return out;
  } catch (const std::exception& e) {
    co_return "LSP " + operation + " unavailable: " + e.what();
  }
}

net::awaitable<std::string> lsp_definition(ToolContext&, const json::object& args) {
  co_return co_await lsp_locations(args, false);
}

net::awaitable<std::string> lsp_references(ToolContext&, const json::object& args) {
  co_return co_await lsp_locations(args, true);
}

}  // namespace

// Takes both strings by value, so they live in the coroutine frame across the awaits. An empty
// result means there is nothing to append.
net::awaitable<std::string> lsp_auto_diagnostics(std::string path, std::string content) {
  if (!config::settings().LSP_ENABLED) co_return "";
  try {
    auto& m = lsp::get_lsp_manager();
    // Sends the content passed in instead of reading the file again, then asks for the diagnostics
    // of that text.
    co_await m.notify_file_changed(path, content);
    const auto diags = co_await m.get_diagnostics(path, kAutoWait, lsp::diagnostic_waits().auto_cap, false);
    // These pointers lead into diags, which must stay alive and unchanged until the text is built.
    std::vector<const json::object*> kept;
    for (const auto& d : diags) {
      if (!d.is_object()) continue;
      const auto s = lsp_severity(d.as_object());
      // Only errors (1) and warnings (2) are kept; information and hints are left out of the
      // appended text.
      if (s == 1 || s == 2) kept.push_back(&d.as_object());
    }
    if (kept.empty()) co_return "";
    std::string out = "\n\n\xE2\x9A\xA0\xEF\xB8\x8F " + std::to_string(kept.size()) + " issue(s) detected:";
    // Lists at most five issues, while the header counts all that were kept.
    for (std::size_t i = 0; i < kept.size() && i < 5; ++i) {
      out += "\n  L" + std::to_string(lsp_start_line(*kept[i]) + 1) + ": " + lsp_text(*kept[i], "message");
    }
    co_return out;
  } catch (const std::exception&) {
    // A language-server failure becomes an empty string, so it adds nothing to the output of the
    // tool that wrote the file.
    co_return "";
  }
}

// Ties the four tool names to their handlers and points at the definitions table; the names must
// agree in both places.
Family lsp() {
  HandlerMap handlers;
  handlers["lsp_diagnostics"] = HandlerEntry{lsp_diagnostics};
  handlers["lsp_hover"] = HandlerEntry{lsp_hover};
  handlers["lsp_definition"] = HandlerEntry{lsp_definition};
  handlers["lsp_references"] = HandlerEntry{lsp_references};
  return Family{"lsp", &kLspDefinitions, std::move(handlers)};
}

}  // namespace vexo::tools::families
