// The browser tools on macOS: Google Chrome and Safari driven through AppleScript, always in
// the dedicated window of each browser, every script run keeping the user's focus. Page work
// runs the page scripts in the window's active (Chrome) or current (Safari) tab.
#include <algorithm>
#include <charconv>
#include <optional>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/automation/browser_windows.h"
#include "vexo/automation/page_scripts.h"
#include "vexo/tools/families.h"
#include "vexo/tools/families/browser_args.h"
#include "vexo/tools/osa_process.h"

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

namespace ps = automation::page_scripts;
using automation::escape_applescript;
using automation::ScriptResult;

// What tells the two browsers apart.
struct MacBrowser {
  // The application name used in the AppleScript tell block.
  std::string_view app;        // "Google Chrome", "Safari"
  std::string_view short_name; // "Chrome", "Safari"
  // Start of this browser's tool names; error texts use it to point at a sibling tool, such as
  // chrome_close_tab.
  std::string_view prefix;     // "chrome", "safari"
  // Inserted as it is into the scripts, because Chrome calls the tab's title "title" and Safari
  // calls it "name".
  std::string_view title;      // the tab's title property: "title", "name"
  // Selects the branch wherever the two browsers need different AppleScript commands, timeouts or
  // messages.
  bool chrome = false;
};

// Both constants have static storage, which mac_bound needs in order to take them as reference
// template arguments.
constexpr MacBrowser kChrome{"Google Chrome", "Chrome", "chrome", "title", true};
constexpr MacBrowser kSafari{"Safari", "Safari", "safari", "name", false};

// Returns the AppleScript expression for this sequence's window, which the callers paste into
// scripts, as in "active tab of " followed by it. Each tool fetches it before building its script.
net::awaitable<std::string> mac_window(const MacBrowser& b, ToolContext& ctx) {
  if (b.chrome) co_return co_await automation::get_chrome_window(osa_runner(), ctx.sequence_id());
  co_return co_await automation::get_safari_window(osa_runner(), ctx.sequence_id());
}

// The single way scripts are run here, so that all of them keep the user's focus and carry the
// sequence id. The timeout is in seconds.
net::awaitable<ScriptResult> mac_run(ToolContext& ctx, std::string script, int timeout = 30) {
  co_return co_await osa_runner().run_keeping_focus(std::move(script), timeout, ctx.sequence_id());
}

// The body is inserted as it stands, so any text from the arguments must already be escaped by the
// caller.
std::string mac_tell(const MacBrowser& b, std::string_view body) {
  return "tell application \"" + std::string(b.app) + "\"\n" + std::string(body) + "\nend tell";
}

// JavaScript as the text of the AppleScript literal of the execute command.
std::string mac_js_literal(std::string_view js, bool line_feeds) {
  // Each input character is looked at once, so a backslash added here is not escaped again: a"b
  // becomes a\"b. Without this a quote in the JavaScript would end the AppleScript literal early.
  std::string out;
  for (char c : js) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n' && line_feeds) out += "\\n";
    else out += c;
  }
  return out;
}

// Runs JavaScript in the window's active tab; Safari's literal always has its line feeds
// escaped, Chrome's when `line_feeds`.
net::awaitable<ScriptResult> mac_js(const MacBrowser& b, ToolContext& ctx, const std::string& window,
                                    std::string_view js, int timeout, bool line_feeds = false) {
  // AppleScript turns \n inside a literal back into a line feed, so the page receives the same
  // JavaScript whether or not the line feeds are escaped.
  const std::string lit = mac_js_literal(js, line_feeds || !b.chrome);
  // Chrome is told to execute in a tab, while Safari takes the script first and the tab after
  // "in".
  std::string body = b.chrome ? "  execute active tab of " + window + " javascript \"" + lit + "\""
                              : "  do JavaScript \"" + lit + "\" in current tab of " + window;
  co_return co_await mac_run(ctx, mac_tell(b, body), timeout);
}

bool mac_js_disabled(std::string_view error) {
  // Lower-casing touches ASCII letters only, so the accented bytes in the French phrase below
  // still match.
  const std::string lower = halvo::text::ascii_lower(error);
  // Any one of these fragments is enough. The last "e" of the French one is a separate literal
  // because \xA9 followed directly by e would be read as one longer hex escape.
  for (std::string_view p : {"javascript via applescript", "applescript is disabled",
                             "est d\xC3\xA9sactiv\xC3\xA9" "e", "is not allowed",
                             "not allowed to send apple events"}) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

// Returned in place of the raw script error, so that the caller learns of another tool to use and
// of the setting to change.
constexpr const char* kJsDisabled =
    "Chrome's 'Allow JavaScript from Apple Events' is disabled. Use the `web_fetch` tool instead "
    "to read page content headlessly, or enable the setting in Chrome: View > Developer > Allow "
    "JavaScript from Apple Events.";

net::awaitable<void> mac_pause(double seconds) {
  // Zero or negative seconds return at once, so wait_seconds=0 means no delay.
  if (seconds <= 0) co_return;
  co_await net::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
}

net::awaitable<std::string> mac_open_url(const MacBrowser& b, ToolContext& ctx, const json::object& args) {
  std::string url = string_arg(args, "url");
  if (url.empty()) co_return "Error: No URL provided";
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;
  const bool new_tab = bool_arg(args, "new_tab", true);
  const std::string w = co_await mac_window(b, ctx);
  // The URL goes inside a quoted AppleScript literal. Only this copy is escaped; the message to
  // the caller uses the plain one.
  const std::string u = escape_applescript(url);
  ScriptResult r;
  if (new_tab) {
    // The tabs are counted before a new one is made. If the count fails or is not a whole number,
    // n is empty and the limit is not applied.
    const ScriptResult count = co_await mac_run(ctx, mac_tell(b, "  return count of tabs of " + w));
    const auto n = count.ok ? automation::parse_whole_number(count.text) : std::nullopt;
    // The comparison includes the limit itself, so a window that already holds MAX_BROWSER_TABS
    // tabs gets no further one.
    if (n && *n >= automation::MAX_BROWSER_TABS) {
      co_return "Error: Tab limit reached (" + std::to_string(*n) + "/" +
          std::to_string(automation::MAX_BROWSER_TABS) + " tabs open). Close unused tabs with " +
          std::string(b.prefix) +
          "_close_tab before opening a new one, or navigate in the current tab with new_tab=false.";
    }
    // The new tab is explicitly made the active or current one, because the page tools act on that
    // tab and would otherwise work on the previous page.
    const std::string body =
        b.chrome ? "  set w to " + w + "\n  make new tab at end of tabs of w with properties {URL:\"" + u +
                       "\"}\n  set active tab index of w to (count of tabs of w)"
                 : "  set w to " + w + "\n  set t to make new tab at end of tabs of w with properties {URL:\"" +
                       u + "\"}\n  set current tab of w to t";
    r = co_await mac_run(ctx, mac_tell(b, body));
  } else {
    // Navigating in place adds no tab, so this path needs no count.
    const std::string tab = b.chrome ? "active tab of " : "current tab of ";
    r = co_await mac_run(ctx, mac_tell(b, "  set URL of " + tab + w + " to \"" + u + "\""));
  }
  if (r.ok) co_return (b.chrome ? "Opened in Chrome: " : "Opened URL in Safari: ") + url;
  co_return (b.chrome ? "Error opening URL in Chrome: " : "Error opening URL: ") + r.text;
}

net::awaitable<std::string> mac_page_content(const MacBrowser& b, ToolContext& ctx, const json::object& args) {
  const std::string format = string_arg(args, "format", "text");
  const double wait = browser_seconds_arg(args, "wait_seconds", 2);
  const std::string w = co_await mac_window(b, ctx);
  // Gives a page that was just opened time to load before its content is read; the default is two
  // seconds.
  co_await mac_pause(wait);
  // Any format other than "html" or "markdown" falls back to plain text.
  const std::string script = format == "html" ? ps::html() : format == "markdown" ? ps::markdown() : ps::text();
  const ScriptResult r = co_await mac_js(b, ctx, w, script, b.chrome ? 30 : 60);
  if (b.chrome) {
    if (!r.ok) co_return mac_js_disabled(r.text) ? kJsDisabled : "Error getting page content: " + r.text;
    // "missing value" is AppleScript's way of saying that there is no result, so Chrome's answer
    // is treated like an empty one.
    if (r.text.empty() || r.text == "missing value") co_return "Page appears empty or is still loading";
    co_return r.text;
  }
  if (!r.ok) co_return "Error getting page content: " + r.text;
  if (r.text.empty()) co_return "Page appears empty";
  // Safari's reply starts with the tab's name and URL, which takes a second script and is done
  // only once there is content to show.
  const ScriptResult header = co_await mac_run(
      ctx, mac_tell(b, "  set t to current tab of " + w + "\n  return (name of t) & \" | \" & (URL of t)"));
  co_return "Page: " + header.text + "\n\n" + r.text;
}

net::awaitable<std::string> mac_execute_js(const MacBrowser& b, ToolContext& ctx, const json::object& args) {
  const std::string script = string_arg(args, "script");
  if (script.empty()) co_return "Error: No script provided";
  const std::string w = co_await mac_window(b, ctx);
  // The last argument escapes line feeds for Chrome too, so a script of several lines given by the
  // caller stays on one line of the AppleScript.
  const ScriptResult r = co_await mac_js(b, ctx, w, script, 30, true);
  if (!r.ok) {
    if (b.chrome && mac_js_disabled(r.text)) co_return kJsDisabled;
    co_return "Error executing JavaScript: " + r.text;
  }
  // A script that returns nothing has still succeeded, so this is reported as success and not as
  // an error.
  if (r.text.empty() || (b.chrome && r.text == "missing value")) {
    co_return "JavaScript executed successfully (no return value)";
  }
  co_return "JavaScript result: " + r.text;
}

// Exists for Chrome only, which is why it takes no browser argument and is registered without
// mac_bound.
net::awaitable<std::string> mac_click(ToolContext& ctx, const json::object& args) {
  const std::string selector = string_arg(args, "selector");
  if (selector.empty()) co_return "Error: No selector provided";
  const double wait = browser_seconds_arg(args, "wait_seconds", 5);
  const std::string w = co_await mac_window(kChrome, ctx);
  const std::string script = ps::click(selector, static_cast<long long>(wait * 1000));
  // The page script gets the wait in milliseconds and the AppleScript run five seconds more, so
  // the page can report its own timeout first. A wait of 5 gives 5000 ms inside a 10 second run.
  const ScriptResult r = co_await mac_js(kChrome, ctx, w, script, static_cast<int>(wait) + 5);
  if (!r.ok) co_return "Error clicking element: " + r.text;
  co_return r.text;
}

net::awaitable<std::string> mac_fill(const MacBrowser& b, ToolContext& ctx, const json::object& args) {
  const std::string selector = string_arg(args, "selector");
  if (selector.empty()) co_return "Error: No selector provided";
  const std::string w = co_await mac_window(b, ctx);
  const std::string script = ps::fill(selector, string_arg(args, "value"), bool_arg(args, "submit", false), !b.chrome);
  const ScriptResult r = co_await mac_js(b, ctx, w, script, 10);
  if (!r.ok) co_return "Error filling input: " + r.text;
  // Safari may hand back no text although the script ran, so an empty reply counts as success.
  if (!b.chrome && r.text.empty()) co_return "Input filled";
  co_return r.text;
}

net::awaitable<std::string> mac_wait(const MacBrowser& b, ToolContext& ctx, const json::object& args) {
  const std::string wait_for = string_arg(args, "wait_for", "load");
  const double timeout = browser_seconds_arg(args, "timeout_seconds", 30);
  const std::string w = co_await mac_window(b, ctx);
  // Safari waits inside the page with a single script, whose run is allowed five seconds beyond
  // the page's own timeout. Chrome is polled from here with short scripts instead.
  if (!b.chrome) {
    const std::string script = ps::wait_in_page(wait_for, static_cast<long long>(timeout * 1000));
    const ScriptResult r = co_await mac_js(b, ctx, w, script, static_cast<int>(timeout) + 5);
    if (!r.ok) co_return "Error waiting: " + r.text;
    co_return r.text.empty() ? std::string("Wait completed") : r.text;
  }
  // "load" tests the state of the page; any other value is taken as the element to look for.
  const std::string script = wait_for == "load" ? ps::load_state() : ps::element_test(wait_for);
  const auto start = net::steady_now();
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timeout));
  // Checks first and looks at the clock afterwards, so even a timeout of 0 gives one check. A
  // failed run counts as "not yet" and is tried again after half a second.
  for (;;) {
    const ScriptResult r = co_await mac_js(b, ctx, w, script, 5);
    // These texts must match what the page scripts return; if they change there, this loop runs
    // until the timeout.
    if (r.ok && (r.text == "Page loaded" || r.text.starts_with("Element found: "))) co_return r.text;
    if (net::steady_now() - start >= limit) break;
    co_await mac_pause(0.5);
  }
  co_return "Timeout waiting for: " + wait_for;
}

net::awaitable<std::string> mac_tabs(const MacBrowser& b, ToolContext& ctx, const json::object&) {
  const std::string w = co_await mac_window(b, ctx);
  // Builds one line per tab, such as "1 | title | URL". The numbers start at 1 and are the ones
  // the switch and close tools take as index.
  const std::string body = "  set out to \"\"\n  set i to 0\n  repeat with t in tabs of " + w +
                           "\n    set i to i + 1\n    set out to out & i & \" | \" & (" +
                           std::string(b.title) + " of t) & \" | \" & (URL of t) & linefeed\n"
                           "  end repeat\n  return out";
  const ScriptResult r = co_await mac_run(ctx, mac_tell(b, body));
  if (!r.ok) co_return "Error listing tabs: " + r.text;
  if (r.text.empty()) co_return "No tabs open in Vexo " + std::string(b.short_name) + " window";
  co_return std::string(b.short_name) + " tabs (Vexo window):\n" + r.text;
}

net::awaitable<std::string> mac_switch(const MacBrowser& b, ToolContext& ctx, const json::object& args) {
  const auto* index = args.if_contains("index");
  // 0 stands for "no index", since tabs are numbered from 1. When both index and match are given,
  // the index wins.
  const long long i = index && !index->is_null() ? browser_tab_number(*index) : 0;
  const std::string match = string_arg(args, "match");
  if (i == 0 && match.empty()) co_return "Error: Provide either 'index' or 'match' parameter";
  const std::string w = co_await mac_window(b, ctx);
  std::string body;
  const std::string n = std::to_string(i);
  if (i != 0) {
    body = b.chrome ? "  set active tab index of " + w + " to " + n
                    : "  set current tab of " + w + " to tab " + n + " of " + w;
    body += "\n  return \"Switched to tab " + n + "\"";
  } else {
    // Escaped because it is placed inside quoted literals, in both comparisons and in the final
    // message.
    const std::string m = escape_applescript(match);
    // Chrome selects a tab by its number and Safari by the tab object, so the loop keeps both i
    // and t.
    const std::string pick = b.chrome ? "      set active tab index of w to i\n" : "      set current tab of w to t\n";
    // The return inside the loop ends the script at the first tab whose title or URL contains the
    // text. Reaching the last line means no tab matched, which is a normal reply and not a script
    // error.
    body = "  set w to " + w + "\n  set i to 0\n  repeat with t in tabs of w\n    set i to i + 1\n"
           "    if ((" + std::string(b.title) + " of t) contains \"" + m + "\") or ((URL of t) contains \"" + m +
           "\") then\n" + pick + "      return \"Switched to: \" & (" + std::string(b.title) +
           " of t)\n    end if\n  end repeat\n  return \"" +
           (b.chrome ? "No tab matching: " : "No tab found matching: ") + m + "\"";
  }
  const ScriptResult r = co_await mac_run(ctx, mac_tell(b, body));
  if (!r.ok) co_return "Error switching tab: " + r.text;
  co_return r.text;
}

net::awaitable<std::string> mac_close(const MacBrowser& b, ToolContext& ctx, const json::object& args) {
  const bool others = bool_arg(args, "others", false);
  const auto* indices = args.if_contains("indices");
  // An empty array counts as not given, so index or match can still apply.
  const bool has_indices = indices && indices->is_array() && !indices->get_array().empty();
  const auto* index = args.if_contains("index");
  const bool has_index = index && !index->is_null();
  const std::string match = string_arg(args, "match");
  // At least one choice is required. If several are given, others comes first, then indices, index
  // and match.
  if (!others && !has_indices && !has_index && match.empty()) {
    co_return "Error: Provide one of 'index', 'indices', 'match', or 'others' (true to close all "
              "except current).";
  }
  // Numbers first: a value that is not one fails the call before any script runs.
  std::vector<long long> numbers;
  if (!others && has_indices) {
    for (const auto& v : indices->get_array()) numbers.push_back(browser_tab_number(v));
    // Sorting through reverse iterators gives descending order. Closing a tab renumbers those
    // after it, so for 2 and 5 the script closes 5 first and 2 still names the same tab.
    std::sort(numbers.rbegin(), numbers.rend());
  }
  // Converted only when the index will be used, so a bad index has no effect when others or
  // indices decides.
  const long long single = !others && !has_indices && has_index ? browser_tab_number(*index) : 0;
  const std::string w = co_await mac_window(b, ctx);
  std::string body = "  set w to " + w + "\n";
  if (others) {
    // The number of the tab to keep is fixed before anything is closed. Chrome gives it directly;
    // for Safari each tab is compared with the current one.
    body += b.chrome ? "  set keep to active tab index of w\n"
                     : "  set cur to current tab of w\n  set keep to 0\n"
                       "  repeat with i from 1 to (count of tabs of w)\n"
                       "    if tab i of w is cur then set keep to i\n  end repeat\n";
    // Running from the last tab to the first leaves the numbers still to be visited unchanged.
    // With four tabs and keep at 2 it closes 4 and 3, skips 2, closes 1 and reports 3.
    body += "  set closed to 0\n  repeat with i from (count of tabs of w) to 1 by -1\n"
            "    if i is not keep then\n      close tab i of w\n      set closed to closed + 1\n"
            "    end if\n  end repeat\n  return \"Closed \" & closed & \" tab(s). Kept current.\"";
  } else if (has_indices) {
    std::string listed;
    for (const long long n : numbers) {
      body += "  close tab " + std::to_string(n) + " of w\n";
      listed += (listed.empty() ? "" : ", ") + std::to_string(n);
    }
    body += "  return \"Closed tab(s): " + listed + "\"";
  } else if (has_index) {
    body += "  close tab " + std::to_string(single) + " of w\n  return \"Closed tab " +
            std::to_string(single) + "\"";
  } else {
    const std::string m = escape_applescript(match);
    // Matching numbers are collected first and closed afterwards, so the tab list does not change
    // while it is being walked. If tabs 1 and 3 match, 3 is closed before 1.
    body += "  set found to {}\n  set i to 0\n  repeat with t in tabs of w\n    set i to i + 1\n"
            "    if ((" + std::string(b.title) + " of t) contains \"" + m + "\") or ((URL of t) contains \"" +
            m + "\") then set end of found to i\n  end repeat\n"
            "  if (count of found) is 0 then return \"No tab matching: " + m + "\"\n"
            "  repeat with k from (count of found) to 1 by -1\n    close tab (item k of found) of w\n"
            "  end repeat\n  return \"Closed \" & (count of found) & \" tab(s) matching: " + m + "\"";
  }
  const ScriptResult r = co_await mac_run(ctx, mac_tell(b, body));
  if (!r.ok) co_return "Error closing tab(s): " + r.text;
  co_return r.text;
}

// Fixes the browser and the function at compile time, which turns a three-argument function into
// the two-argument form the handler map takes, with no state to store.
template <const MacBrowser& B, auto Fn>
net::awaitable<std::string> mac_bound(ToolContext& ctx, const json::object& args) {
  co_return co_await Fn(B, ctx, args);
}

}  // namespace

// Passes no definitions table, only handlers. All but the click handler are shared with Safari
// through mac_bound.
Family chrome() {
  HandlerMap h;
  h["chrome_open_url"] = {mac_bound<kChrome, mac_open_url>};
  h["chrome_get_page_content"] = {mac_bound<kChrome, mac_page_content>};
  h["chrome_execute_javascript"] = {mac_bound<kChrome, mac_execute_js>};
  h["chrome_click_element"] = {mac_click};
  h["chrome_fill_input"] = {mac_bound<kChrome, mac_fill>};
  h["chrome_wait_for_page"] = {mac_bound<kChrome, mac_wait>};
  h["chrome_get_tabs"] = {mac_bound<kChrome, mac_tabs>};
  h["chrome_switch_tab"] = {mac_bound<kChrome, mac_switch>};
  h["chrome_close_tab"] = {mac_bound<kChrome, mac_close>};
  return Family{"chrome", nullptr, std::move(h)};
}

// Offers the same tools as Chrome except for clicking an element, bound to kSafari so that the
// shared functions take their Safari branches.
Family safari() {
  HandlerMap h;
  h["safari_open_url"] = {mac_bound<kSafari, mac_open_url>};
  h["safari_get_page_content"] = {mac_bound<kSafari, mac_page_content>};
  h["safari_execute_javascript"] = {mac_bound<kSafari, mac_execute_js>};
  h["safari_fill_input"] = {mac_bound<kSafari, mac_fill>};
  h["safari_wait_for_page"] = {mac_bound<kSafari, mac_wait>};
  h["safari_get_tabs"] = {mac_bound<kSafari, mac_tabs>};
  h["safari_switch_tab"] = {mac_bound<kSafari, mac_switch>};
  h["safari_close_tab"] = {mac_bound<kSafari, mac_close>};
  return Family{"safari", nullptr, std::move(h)};
}

}  // namespace vexo::tools::families
