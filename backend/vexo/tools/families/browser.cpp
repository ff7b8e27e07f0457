// The browser tools. On this system Chrome is driven through its DevTools protocol; the Safari
// definitions exist for the systems that have Safari and have no handler here.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include <boost/json/serialize.hpp>

#include "net/runtime.h"
#include "net/sleep.h"
#include "text/text.h"
#include "vexo/automation/devtools_client.h"
#include "vexo/automation/page_scripts.h"
#include "vexo/tools/families.h"
#include "vexo/tools/families/browser_args.h"

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

// Drives Chrome for the model through the DevTools client that browser_cdp() returns. Page tools
// build or take a script, run it with evaluate_js and return its text; tab tools call
// ensure_browser, fetch a fresh tab list and then act on a tab by its id. Tab numbers are
// positions in that list counted from 1, so they hold only while the list stays the same. Failures
// inside a handler's try block become a reply that begins with "Error", while unusable numbers
// read before it throw to the caller.
const std::vector<ToolSpec> kBrowserDefinitions = {
    {"chrome_open_url",
     "Open a URL in Chrome, in a new tab unless told otherwise. Close the tabs you no longer "
     "need with chrome_close_tab and others=true.",
     R"J({"url":{"type":"string","description":"The URL, with http:// or https://"},
        "new_tab":{"type":"boolean","description":"Open in a new tab (default true)"}})J",
     "url"},
    {"chrome_get_page_content",
     "Visible text, HTML source or structured text of the current Chrome page, after waiting for "
     "it to load.",
     R"J({"format":{"type":"string","enum":["text","html","markdown"],"description":"What to return (default text)"},
        "wait_seconds":{"type":"number","description":"Seconds to wait for the page (default 2)"}})J"},
    {"chrome_execute_javascript", "Run JavaScript in the current Chrome tab and return its result.",
     R"J({"script":{"type":"string","description":"The script"}})J", "script"},
    {"chrome_click_element", "Wait for an element of the current Chrome page and click it.",
     R"J({"selector":{"type":"string","description":"CSS selector"},
        "wait_seconds":{"type":"number","description":"Seconds to wait for the element (default 5)"}})J",
     "selector"},
    {"chrome_fill_input",
     "Clear a text field of the current Chrome page and type the value; press Enter when submit "
     "is true.",
     R"J({"selector":{"type":"string","description":"CSS selector"},
        "value":{"type":"string","description":"Text to type"},
        "submit":{"type":"boolean","description":"Press Enter afterwards (default false)"}})J",
     "selector,value"},
    {"chrome_get_tabs", "Titles and URLs of the open Chrome tabs."},
    {"chrome_switch_tab", "Bring a Chrome tab to the front.",
     R"J({"index":{"type":"integer","description":"Tab number, counted from 1"},
        "match":{"type":"string","description":"Part of a title or URL"}})J"},
    {"chrome_close_tab", "Close one or more Chrome tabs.",
     R"J({"index":{"type":"integer","description":"Tab number, counted from 1"},
        "indices":{"type":"array","items":{"type":"integer"},"description":"Tab numbers, counted from 1"},
        "match":{"type":"string","description":"Close every tab whose title or URL contains it"},
        "others":{"type":"boolean","description":"Close every tab but the current one"}})J"},
    {"safari_open_url",
     "Open a URL in Safari, in a new tab unless told otherwise. Close the tabs you no longer "
     "need with safari_close_tab and others=true.",
     R"J({"url":{"type":"string","description":"The URL, with http:// or https://"},
        "new_tab":{"type":"boolean","description":"Open in a new tab (default true)"}})J",
     "url"},
    {"safari_get_page_content",
     "Visible text, HTML source or structured text of the current Safari page, after waiting for "
     "it to load.",
     R"J({"format":{"type":"string","enum":["text","html","markdown"],"description":"What to return (default text)"},
        "wait_seconds":{"type":"number","description":"Seconds to wait for the page (default 2)"}})J"},
    {"safari_execute_javascript", "Run JavaScript in the current Safari tab and return its result.",
     R"J({"script":{"type":"string","description":"The script"}})J", "script"},
    {"safari_fill_input",
     "Clear a text field of the current Safari page and type the value; press Enter when submit "
     "is true.",
     R"J({"selector":{"type":"string","description":"CSS selector"},
        "value":{"type":"string","description":"Text to type"},
        "submit":{"type":"boolean","description":"Press Enter afterwards (default false)"}})J",
     "selector,value"},
    {"safari_get_tabs", "Titles and URLs of the open Safari tabs."},
    {"safari_switch_tab", "Bring a Safari tab to the front.",
     R"J({"index":{"type":"integer","description":"Tab number, counted from 1"},
        "match":{"type":"string","description":"Part of a title or URL"}})J"},
    {"safari_close_tab", "Close one or more Safari tabs.",
     R"J({"index":{"type":"integer","description":"Tab number, counted from 1"},
        "indices":{"type":"array","items":{"type":"integer"},"description":"Tab numbers, counted from 1"},
        "match":{"type":"string","description":"Close every tab whose title or URL contains it"},
        "others":{"type":"boolean","description":"Close every tab but the current one"}})J"},
};

}  // namespace

// A number of seconds given as a number or a numeric text; negative counts as 0. Anything else
// fails the call (the executor reports it).
double browser_seconds_arg(const json::object& args, std::string_view key, double fallback) {
  const auto* v = args.if_contains(key);
  // An explicit null counts as not given, so the caller's default applies.
  if (!v || v->is_null()) return fallback;
  double d = 0;
  if (v->is_number()) {
    d = v->to_number<double>();
  } else if (v->is_string()) {
    const std::string t(v->get_string());
    std::size_t used = 0;
    try {
      // stod stops at the first character it cannot use and reports how far it got. "2.5" is used
      // up completely, while "2.5s" stops at 3 of 4 characters and is refused below.
      d = std::stod(t, &used);
    } catch (const std::exception&) {
      // Text without a number at its start makes stod throw; setting used to 0 sends that case to
      // the same error message as trailing characters.
      used = 0;
    }
    if (used == 0 || used != t.size()) {
      throw std::invalid_argument("could not convert string to float: '" + t + "'");
    }
  } else {
    throw std::invalid_argument(std::string(key) + " must be a number");
  }
  // stod also accepts texts such as "inf" and "nan". Turning them into 0 here matters because
  // callers convert the result to clock ticks or milliseconds, which an infinite value would not
  // survive.
  return std::isfinite(d) && d > 0 ? d : 0.0;
}

// A tab number: a JSON number (a fraction cut) or a text of digits; anything else throws.
long long browser_tab_number(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<long long>(v.get_uint64());
  // The cast cuts toward zero, so 2.9 means tab 2.
  if (v.is_double()) return static_cast<long long>(v.get_double());
  if (v.is_bool()) return v.get_bool() ? 1 : 0;
  if (v.is_string()) {
    const std::string t(halvo::text::trim(std::string_view(v.get_string())));
    long long n = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be used up: " 3 " is trimmed and gives 3, while "3a" stops early and
    // "+3" is not accepted by from_chars. A number too large for long long fails through r.ec.
    if (!t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size()) return n;
    throw std::invalid_argument("invalid literal for int() with base 10: '" + t + "'");
  }
  throw std::invalid_argument("a tab number must be a whole number");
}

namespace {

namespace ps = automation::page_scripts;

// The handlers reach the client through this one function, so the choice of client is made in a
// single place.
automation::DevToolsClient& browser_cdp() { return automation::get_devtools_client(); }

// Gives the index back as the caller wrote it, for messages: the text itself when it was a string,
// the serialized value otherwise. An index of 2.9 is thus quoted as a fraction although tab 2 was
// used.
std::string browser_index_text(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::serialize(v);
}

// Lowercases both sides before searching, so "git" is found in "GitHub". An empty needle would be
// found in every text, which is why the callers test match for emptiness first; without that test,
// closing by match would close every tab.
bool browser_contains_folded(std::string_view hay, std::string_view needle) {
  return halvo::text::ascii_lower(hay).find(halvo::text::ascii_lower(needle)) != std::string::npos;
}

// The result arrives as text, so a script without a value shows up as the word "undefined" or
// "null". A script that returns exactly one of those words as a string is treated the same way.
bool browser_empty_result(const std::string& r) { return r.empty() || r == "undefined" || r == "null"; }

// Returns at once for zero, which is also what browser_seconds_arg makes of negative input. The
// length is cast from fractional seconds to clock ticks, so 0.5 waits half a second, using the
// sleep taken from the client's timings.
net::awaitable<void> browser_pause(double seconds) {
  if (seconds <= 0) co_return;
  co_await net::sleep_for(browser_cdp().timings().sleep,
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds)));
}

net::awaitable<std::string> chrome_open_url(ToolContext&, const json::object& args) {
  std::string url = string_arg(args, "url");
  if (url.empty()) co_return "Error: No URL provided";
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;
  const bool new_tab = bool_arg(args, "new_tab", true);
  std::string failure;
  try {
    auto& c = browser_cdp();
    co_await c.ensure_browser();
    if (new_tab) {
      const auto tabs = co_await c.list_tabs();
      // The limit concerns new tabs only, since navigating in the current tab adds none. The
      // comparison includes equality because the tab about to be created would be one more than
      // allowed.
      if (tabs.size() >= static_cast<std::size_t>(ps::kMaxBrowserTabs)) {
        co_return "Error: Tab limit reached (" + std::to_string(tabs.size()) + "/" +
            std::to_string(ps::kMaxBrowserTabs) +
            " tabs open). Close unused tabs with chrome_close_tab before opening a new one, or "
            "navigate in the current tab with new_tab=false.";
      }
      co_await c.create_tab(url);
      co_return "Opened in Chrome: " + url;
    }
    co_await c.navigate(url);
    co_return "Navigated to: " + url;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return "Error opening URL in Chrome: " + failure;
}

net::awaitable<std::string> chrome_get_page_content(ToolContext&, const json::object& args) {
  const std::string format = string_arg(args, "format", "text");
  // Read outside the try block, so a wait that is not a number goes to the executor and does not
  // appear as an error of the page.
  const double wait = browser_seconds_arg(args, "wait_seconds", 2);
  std::string failure;
  try {
    // The wait comes before the script so that a page still loading has time to fill; with 0 the
    // page is read as it stands.
    co_await browser_pause(wait);
    // A format other than "html" or "markdown", including a misspelt one, gives plain text.
    const std::string script = format == "html"       ? ps::html()
                               : format == "markdown" ? ps::markdown()
                                                      : ps::text();
    const std::string r = co_await browser_cdp().evaluate_js(script);
    if (!browser_empty_result(r)) co_return r;
    co_return "Page appears empty or is still loading";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return "Error getting page content: " + failure;
}

// Runs the script as given. The two success replies differ so that the model can tell a script
// without a value from one whose value is shown.
net::awaitable<std::string> chrome_execute_javascript(ToolContext&, const json::object& args) {
  const std::string script = string_arg(args, "script");
  if (script.empty()) co_return "Error: No script provided";
  std::string failure;
  try {
    const std::string r = co_await browser_cdp().evaluate_js(script);
    if (!browser_empty_result(r)) co_return "JavaScript result: " + r;
    co_return "JavaScript executed successfully (no return value)";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return "Error executing JavaScript: " + failure;
}

net::awaitable<std::string> chrome_click_element(ToolContext&, const json::object& args) {
  const std::string selector = string_arg(args, "selector");
  if (selector.empty()) co_return "Error: No selector provided";
  // Page scripts take whole milliseconds: the default of 5 seconds becomes 5000 and 0.25 becomes
  // 250. The waiting is left to the script, so no pause is made here.
  const auto wait_ms = static_cast<long long>(browser_seconds_arg(args, "wait_seconds", 5) * 1000);
  std::string failure;
  try {
    // The script's own text is the reply, so an element that could not be clicked is reported in
    // whatever words the script returns; the catch covers only failures of the call.
    co_return co_await browser_cdp().evaluate_js(ps::click(selector, wait_ms));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return "Error clicking element: " + failure;
}

// Only the selector is checked. An empty value is passed on, which leaves the script with nothing
// to type into the field.
net::awaitable<std::string> chrome_fill_input(ToolContext&, const json::object& args) {
  const std::string selector = string_arg(args, "selector");
  if (selector.empty()) co_return "Error: No selector provided";
  const std::string value = string_arg(args, "value");
  const bool submit = bool_arg(args, "submit", false);
  std::string failure;
  try {
    co_return co_await browser_cdp().evaluate_js(ps::fill(selector, value, submit));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return "Error filling input: " + failure;
}

// Polls the page until the script reports success or the time is up. It has a handler but no entry
// in the definitions table, so it runs only when named.
net::awaitable<std::string> chrome_wait_for_page(ToolContext&, const json::object& args) {
  const std::string wait_for = string_arg(args, "wait_for", "load");
  const double timeout = browser_seconds_arg(args, "timeout_seconds", 30);
  // The word "load" selects the test of the page's state; other text is passed to element_test.
  // The script is built once and reused for each try.
  const std::string script = wait_for == "load" ? ps::load_state() : ps::element_test(wait_for);
  const auto start = net::steady_now();
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timeout));
  for (;;) {
    try {
      const std::string r = co_await browser_cdp().evaluate_js(script);
      // These texts are the contract with the page scripts: rewording them on one side only would
      // make this loop run until its timeout.
      if (r == "Page loaded" || r.starts_with("Element found: ")) co_return r;
    } catch (const automation::DevToolsError&) {
      // not ready yet: keep polling
    }
    // Tested after the script has run, so a timeout of 0 still gives one try. If the scripts took
    // no time, a timeout of 1 second would give tries at 0, 0.5 and 1 second; slow ones can push
    // the total past the limit.
    if (net::steady_now() - start >= limit) break;
    co_await browser_pause(0.5);
  }
  co_return "Timeout waiting for: " + wait_for;
}

net::awaitable<std::string> chrome_get_tabs(ToolContext&, const json::object&) {
  std::string failure;
  try {
    auto& c = browser_cdp();
    co_await c.ensure_browser();
    const auto tabs = co_await c.list_tabs();
    if (tabs.empty()) co_return "No tabs open in Chrome";
    std::string out = "Chrome tabs:";
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      // Numbers start at 1 to match what chrome_switch_tab and chrome_close_tab expect; both
      // subtract 1 again before indexing their own list.
      out += "\n" + std::to_string(i + 1) + " | " + tabs[i].title + " | " + tabs[i].url;
    }
    co_return out;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return "Error listing tabs: " + failure;
}

net::awaitable<std::string> chrome_switch_tab(ToolContext&, const json::object& args) {
  std::string failure;
  try {
    auto& c = browser_cdp();
    co_await c.ensure_browser();
    const auto tabs = co_await c.list_tabs();
    const auto* index = args.if_contains("index");
    // An index of 0 counts as not given, so a call with index 0 and a match goes on to the search
    // by text. A value that is no number throws here and is reported as an error switching tabs.
    if (index && !index->is_null() && browser_tab_number(*index) != 0) {
      const long long i = browser_tab_number(*index);
      // The range is tested on the signed value, before the cast, so a negative number is refused
      // and does not wrap into a large position.
      if (i >= 1 && i <= static_cast<long long>(tabs.size())) {
        const auto& tab = tabs[static_cast<std::size_t>(i - 1)];
        co_await c.set_active_tab(tab.id);
        co_return "Switched to tab " + std::to_string(i) + ": " + tab.title;
      }
      co_return "Error: Tab index " + browser_index_text(*index) + " out of range (1-" +
          std::to_string(tabs.size()) + ")";
    }
    const std::string match = string_arg(args, "match");
    if (!match.empty()) {
      // The first tab in list order whose title or URL contains the text wins; later matches are
      // ignored.
      for (const auto& t : tabs) {
        if (browser_contains_folded(t.title, match) || browser_contains_folded(t.url, match)) {
          co_await c.set_active_tab(t.id);
          co_return "Switched to: " + t.title;
        }
      }
      co_return "No tab matching: " + match;
    }
    co_return "Error: Provide either 'index' or 'match' parameter";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return "Error switching tab: " + failure;
}

// Accepts four ways to choose tabs and uses the first that applies: others, indices, index, match.
// The rest are ignored, so others=true wins even when an index is given too.
net::awaitable<std::string> chrome_close_tab(ToolContext&, const json::object& args) {
  std::string failure;
  try {
    auto& c = browser_cdp();
    co_await c.ensure_browser();
    const auto tabs = co_await c.list_tabs();
    if (bool_arg(args, "others", false)) {
      const auto active = co_await c.get_active_tab();
      int n = 0;
      // Without a known current tab nothing is closed, because there would be no way to tell which
      // one to keep; the reply then counts 0.
      if (active) {
        for (const auto& t : tabs) {
          if (t.id == active->id) continue;
          co_await c.close_tab(t.id);
          ++n;
        }
      }
      co_return "Closed " + std::to_string(n) + " tab(s). Kept current.";
    }
    const auto* indices = args.if_contains("indices");
    // An empty array counts as not given and lets index or match decide.
    if (indices && indices->is_array() && !indices->get_array().empty()) {
      std::vector<long long> numbers;
      // The numbers are converted before the first tab is closed, so an entry that is no number
      // fails the call with the tabs untouched.
      for (const auto& v : indices->get_array()) numbers.push_back(browser_tab_number(v));
      // Sorting through reverse iterators gives descending order: 1, 3, 2 becomes 3, 2, 1, which
      // is also the order in the reply.
      std::sort(numbers.rbegin(), numbers.rend());
      std::string listed;
      for (const long long i : numbers) {
        // Positions refer to the list fetched at the start and tabs are closed by id, so closing
        // one does not shift the meaning of the numbers that follow.
        if (i >= 1 && i <= static_cast<long long>(tabs.size()))
          co_await c.close_tab(tabs[static_cast<std::size_t>(i - 1)].id);
        listed += (listed.empty() ? "" : ", ") + std::to_string(i);
      }
      co_return "Closed tab(s): " + listed;
    }
    // Unlike in chrome_switch_tab, an index of 0 is taken as given here and ends in the
    // out-of-range error, without a look at match.
    if (const auto* index = args.if_contains("index"); index && !index->is_null()) {
      const long long i = browser_tab_number(*index);
      if (i >= 1 && i <= static_cast<long long>(tabs.size())) {
        co_await c.close_tab(tabs[static_cast<std::size_t>(i - 1)].id);
        co_return "Closed tab " + browser_index_text(*index);
      }
      co_return "Error: Tab index " + browser_index_text(*index) + " out of range";
    }
    const std::string match = string_arg(args, "match");
    if (!match.empty()) {
      int n = 0;
      // Goes through the whole list, where switching stops at the first match, and the current tab
      // is not spared if it matches.
      for (const auto& t : tabs) {
        if (browser_contains_folded(t.title, match) || browser_contains_folded(t.url, match)) {
          co_await c.close_tab(t.id);
          ++n;
        }
      }
      if (n == 0) co_return "No tab matching: " + match;
      co_return "Closed " + std::to_string(n) + " tab(s) matching: " + match;
    }
    co_return "Error: Provide one of 'index', 'indices', 'match', or 'others' (true to close all "
              "except current).";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return "Error closing tab(s): " + failure;
}

}  // namespace

// Registers the Chrome handlers only. The table passed along also describes the Safari tools,
// which get no entry here, so the names in the map and in the table are not the same set.
Family browser() {
  HandlerMap h;
  h["chrome_open_url"] = {chrome_open_url};
  h["chrome_get_page_content"] = {chrome_get_page_content};
  h["chrome_execute_javascript"] = {chrome_execute_javascript};
  h["chrome_click_element"] = {chrome_click_element};
  h["chrome_fill_input"] = {chrome_fill_input};
  h["chrome_wait_for_page"] = {chrome_wait_for_page};
  h["chrome_get_tabs"] = {chrome_get_tabs};
  h["chrome_switch_tab"] = {chrome_switch_tab};
  h["chrome_close_tab"] = {chrome_close_tab};
  return Family{"chrome_cdp", &kBrowserDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families
