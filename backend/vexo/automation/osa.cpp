/*
 * Builds `osascript` calls and turns their outcomes into a flag and a text. Each runner method
 * fills an OsaCall, awaits `execute` and maps the OsaOutcome in the same order: start failure,
 * time-out, then exit status, which means something only for a process that ended by itself.
 * Script failures come back as a ScriptResult with `ok` false. The window lookups run JavaScript,
 * the rest AppleScript. Caller text placed inside a script literal goes through
 * `escape_applescript` first.
 */
#include "vexo/automation/osa.h"

#include <array>
#include <charconv>

#include "text/text.h"

namespace vexo::automation {

namespace asio = boost::asio;

namespace {

// Compared as substrings of lower-cased text, so new entries must be in lower case. The last entry
// is the broadest and matches wherever "not allowed" appears.
constexpr std::array<std::string_view, 5> kPermissionPatterns = {
    "not allowed to send apple events", "is not allowed assistive", "assistive access",
    "osascript is not allowed", "not allowed"};

// `osascript` ends its output with a line feed, which would otherwise end up in names and window
// numbers.
std::string trimmed_text(const std::string& raw) {
  return halvo::text::trimmed(halvo::text::repair_utf8(raw));
}

// The JavaScript lookup of the on-screen window list: the number of the first normal window of
// `owner` (and, when `title` is given, of that title), or empty text.
std::string window_number_script(std::string_view owner, const std::string* title) {
  // Backslash and double quote are escaped alike in AppleScript and JavaScript, so the same helper
  // serves these JavaScript literals. Layer 0 holds ordinary windows; menus, the Dock and overlays
  // lie on other layers.
  std::string cond = "owner === \"" + escape_applescript(owner) + "\" && layer === 0";
  if (title) cond += " && name === \"" + escape_applescript(*title) + "\"";
  // The system lists on-screen windows from front to back, so stopping at the first match picks
  // the frontmost one. The closing `out;` is the script's value, which `osascript` prints; without
  // a match it is empty text.
  return "ObjC.import('CoreGraphics');\n"
         "ObjC.import('Foundation');\n"
         "var list = ObjC.castRefToObject($.CGWindowListCopyWindowInfo("
         "$.kCGWindowListOptionOnScreenOnly, $.kCGNullWindowID));\n"
         "var out = '';\n"
         "for (var i = 0; i < list.count; i++) {\n"
         "  var w = list.objectAtIndex(i);\n"
         "  var owner = ObjC.unwrap(w.objectForKey('kCGWindowOwnerName'));\n"
         "  var layer = ObjC.unwrap(w.objectForKey('kCGWindowLayer'));\n"
         "  var name = ObjC.unwrap(w.objectForKey('kCGWindowName'));\n"
         "  if (" + cond + ") { out = String(ObjC.unwrap(w.objectForKey('kCGWindowNumber'))); break; }\n"
         "}\n"
         "out;";
}

OsaCall jxa_call(std::string script, int timeout_s, std::string track_as, std::string seq) {
  OsaCall c;
  c.language = "JavaScript";
  c.script = std::move(script);
  c.timeout_s = timeout_s;
  c.track_as = std::move(track_as);
  c.sequence_id = std::move(seq);
  return c;
}

}  // namespace

// Each input character is looked at once, so added backslashes are not escaped again: a"b\c
// becomes a\"b\\c. A CR LF pair turns into two blanks. Bytes of multi-byte UTF-8 characters never
// equal the tested ones and pass unchanged.
std::string escape_applescript(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool is_permission_error(std::string_view error_text) {
  const std::string lower = halvo::text::ascii_lower(error_text);
  for (auto p : kPermissionPatterns) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

std::string permission_error_message(std::string_view app_name) {
  const std::string app(app_name);
  return "macOS blocked AppleScript access to " + app +
         ". Go to System Settings > Privacy & Security > Automation, then enable Vexo (or "
         "Terminal) for " + app + ".";
}

std::optional<long long> parse_whole_number(std::string_view text) {
  text = halvo::text::trim(text);
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long n = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end pointer must reach the end of the text, so "12a" is refused rather than read as 12. A
  // number too large for long long sets an error code and gives nothing as well.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

asio::awaitable<ScriptResult> OsaRunner::run(std::string script, int timeout_s,
                                             std::string sequence_id) {
  OsaCall call;
  call.script = std::move(script);
  call.timeout_s = timeout_s;
  call.track_as = "applescript";
  call.sequence_id = std::move(sequence_id);
  const OsaOutcome o = co_await execute(std::move(call));
  if (o.kind == OsaOutcome::Kind::StartFailed) co_return ScriptResult{false, o.err};
  if (o.kind == OsaOutcome::Kind::TimedOut) {
    co_return ScriptResult{false, "AppleScript timed out after " + std::to_string(timeout_s) + " seconds"};
  }
  if (o.status == 0) co_return ScriptResult{true, trimmed_text(o.out)};
  std::string err = trimmed_text(o.err);
  // The advice is put before the original error, not in its place, so the system's own wording
  // still reaches the caller. The script may address several applications, hence the general "the
  // target app".
  if (is_permission_error(err)) err = permission_error_message("the target app") + " " + err;
  co_return ScriptResult{false, std::move(err)};
}

// Makes up to three runs one after the other, the outer two limited to 3 seconds each, so the
// whole may take 6 seconds more than `timeout_s`.
asio::awaitable<ScriptResult> OsaRunner::run_keeping_focus(std::string script, int timeout_s,
                                                           std::string sequence_id) {
  const ScriptResult front = co_await run(
      "tell application \"System Events\" to get name of first application process whose "
      "frontmost is true",
      3, sequence_id);
  ScriptResult r = co_await run(std::move(script), timeout_s, sequence_id);
  // If the frontmost name could not be read, the main script has still run and only the restore is
  // skipped. The restore also follows a failed or timed-out script. Its own result is dropped, so
  // the caller gets the main script's result.
  if (front.ok && !front.text.empty()) {
    std::string restore = "tell application \"System Events\" to set frontmost of process \"" +
                          escape_applescript(front.text) + "\" to true";
    co_await run(std::move(restore), 3, sequence_id);
  }
  co_return r;
}

asio::awaitable<ScriptResult> OsaRunner::cg_window_id(std::string app, int timeout_s,
                                                      std::string sequence_id) {
  OsaCall call = jxa_call(window_number_script(app, nullptr), timeout_s,
                          "applescript.cg_window_id", std::move(sequence_id));
  const OsaOutcome o = co_await execute(std::move(call));
  if (o.kind == OsaOutcome::Kind::StartFailed) co_return ScriptResult{false, o.err};
  if (o.kind == OsaOutcome::Kind::TimedOut) {
    co_return ScriptResult{false, "JXA timed out after " + std::to_string(timeout_s) + " seconds"};
  }
  if (o.status != 0) co_return ScriptResult{false, trimmed_text(o.err)};
  std::string number = trimmed_text(o.out);
  // The lookup exits with status 0 even when no window matches, so empty output is the sign of
  // "not found".
  if (number.empty()) co_return ScriptResult{false, "No visible window found for '" + app + "'"};
  co_return ScriptResult{true, std::move(number)};
}

// AppleScript window ids and the window list's numbers are not matched directly; the title links
// them. The first run asks the application for the title of window `as_id`, the second looks for
// an on-screen window with that owner and title. With the fallback there may be three runs, each
// with its own `timeout_s`: up to 15 seconds at the default of 5.
asio::awaitable<ScriptResult> OsaRunner::cg_window_id_for_as_id(std::string app, std::string as_id,
                                                                int timeout_s,
                                                                std::string sequence_id) {
  // The id stands outside any string literal in the script, where escaping cannot help. Only the
  // parsed number is written there, so " +42 " goes in as 42 and other text is refused.
  const std::optional<long long> parsed = parse_whole_number(as_id);
  if (!parsed) co_return ScriptResult{false, "Invalid window id: " + as_id};
  const long long id = *parsed;
  std::string ask = "tell application \"" + escape_applescript(app) +
                    "\" to return name of (first window whose id is " + std::to_string(id) + ")";
  const ScriptResult title = co_await run(std::move(ask), timeout_s, sequence_id);
  if (!title.ok) {
    co_return ScriptResult{false, "Cannot find window with id " + std::to_string(id) + ": " + title.text};
  }
  OsaCall call = jxa_call(window_number_script(app, &title.text), timeout_s,
                          "applescript.cg_window_id_for_as_id", sequence_id);
  const OsaOutcome o = co_await execute(std::move(call));
  if (o.kind == OsaOutcome::Kind::StartFailed) co_return ScriptResult{false, o.err};
  if (o.kind == OsaOutcome::Kind::TimedOut) {
    co_return ScriptResult{false, "JXA timed out after " + std::to_string(timeout_s) + " seconds"};
  }
  // A failed script and an empty answer are treated alike: both lead to the fallback. A start
  // failure or time-out has already returned above.
  std::string number = o.status == 0 ? trimmed_text(o.out) : std::string();
  if (!number.empty()) co_return ScriptResult{true, std::move(number)};
  // Falls back to the application's first window, for instance when macOS withholds window titles
  // for lack of screen recording permission. The number may then belong to another window than
  // `as_id`.
  co_return co_await cg_window_id(std::move(app), timeout_s, std::move(sequence_id));
}

// Unlike `run`, this leaves a refusal in the system's own words, without the advice text, so the
// caller can judge the raw error.
asio::awaitable<ScriptResult> OsaRunner::probe(std::string script, int timeout_s) {
  OsaCall call;
  call.script = std::move(script);
  call.timeout_s = timeout_s;
  call.track_as = "permissions.osascript";
  const OsaOutcome o = co_await execute(std::move(call));
  if (o.kind == OsaOutcome::Kind::StartFailed) co_return ScriptResult{false, o.err};
  if (o.kind == OsaOutcome::Kind::TimedOut) co_return ScriptResult{false, "timeout"};
  if (o.status == 0) co_return ScriptResult{true, trimmed_text(o.out)};
  co_return ScriptResult{false, trimmed_text(o.err)};
}

}  // namespace vexo::automation
