// The scripts the browser tools run inside a page: reading it as text, Markdown or HTML,
// clicking, filling an input, and testing its load state or an element. Each is one
// self-invoking function expression whose value (or resolved value) is the tool's answer.
// Values enter a script as JSON string literals, so the page reads exactly what was given.
#pragma once

#include <string>
#include <string_view>

namespace vexo::automation::page_scripts {

inline constexpr int kMaxBrowserTabs = 5;

// `s` as a JavaScript string literal (JSON, with every character outside ASCII escaped).
std::string js_string(std::string_view s);

// The main container's rendered text, its first 15000 characters.
std::string text();
// Title, headings, paragraphs, list items and links of the main container as Markdown, its
// first 15000 characters; navigation, headers, footers, asides and scripts left out.
std::string markdown();
// The document's outer HTML, its first 500000 characters.
std::string html();
// Clicks the first element matching `selector`, looking again every 100 ms for `wait_ms`.
std::string click(std::string_view selector, long long wait_ms);
// Sets an input's value with input and change events; `submit` submits its form (or presses
// Enter on it when it has none).
// `named`: the answer names the element by its name, else its id, else its placeholder, else
// "field", instead of by the selector.
std::string fill(std::string_view selector, std::string_view value, bool submit, bool named = false);
// "Page loaded", or "Page still loading: <state>".
std::string load_state();
// "Element found: <selector>" or "Element not found: <selector>".
std::string element_test(std::string_view selector);
// A promise that waits inside the page, up to `timeout_ms`: for "load", "Page loaded" or
// "Timeout waiting for page load"; for a selector (looked for every 200 ms), "Element found:
// <selector>" or "Timeout: element not found: <selector>".
std::string wait_in_page(std::string_view wait_for, long long timeout_ms);

}  // namespace vexo::automation::page_scripts
