// The browser tools. On this system Chrome is driven through its DevTools protocol; the Safari
// definitions exist for the systems that have Safari and have no handler here.
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace {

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

Family browser() {
  return Family{"chrome_cdp", &kBrowserDefinitions,
                unavailable_handlers({"chrome_open_url", "chrome_get_page_content",
                                      "chrome_execute_javascript", "chrome_click_element",
                                      "chrome_fill_input", "chrome_wait_for_page",
                                      "chrome_get_tabs", "chrome_switch_tab",
                                      "chrome_close_tab"})};
}

}  // namespace vexo::tools::families
