/*
 * Gives application tools their pages as browser tabs, all driven through one shared DevTools
 * client. The provider opens a blank tab and hands out a page object that remembers only that
 * tab's id. Calls that act inside the tab first make it the active one, because the client's
 * navigate and script calls take no tab id. Calls that ask about the tab look its id up in a
 * freshly fetched list, so no tab state is cached here.
 */
#include "vexo/tools/devtools_pages.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <stdexcept>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/automation/devtools_client.h"

namespace vexo::tools {

namespace {

namespace json = boost::json;

constexpr std::string_view kScriptError = "JavaScript error: ";

class DevToolsPage : public AppPage {
 public:
  DevToolsPage(automation::DevToolsClient& client, std::string target) : client_(client), target_(std::move(target)) {}

  // Yields an empty string, not an error, when the tab is gone; closed() tells the two cases
  // apart.
  boost::asio::awaitable<std::string> url() override {
    co_await client_.ensure_browser();
    const auto tabs = co_await client_.list_tabs();
    for (const auto& t : tabs) {
      if (t.id == target_) co_return t.url;
    }
    co_return std::string();
  }

  boost::asio::awaitable<bool> closed() override {
    co_await client_.ensure_browser();
    const auto tabs = co_await client_.list_tabs();
    for (const auto& t : tabs) {
      if (t.id == target_) co_return false;
    }
    co_return true;
  }

  boost::asio::awaitable<void> navigate(std::string url, std::chrono::milliseconds wait) override {
    co_await client_.set_active_tab(target_);
    co_await client_.navigate(url);
    // Loaded: the new document (its address begins with the one asked for) is past "loading".
    const std::string check = "document.readyState !== 'loading' && location.href.startsWith(" +
                              halvo::text::json_quote(url) + ")";
    const auto end = std::chrono::steady_clock::now() + wait;
    while (true) {
      const std::string state = co_await client_.evaluate_js(check);
      // The test comes before the deadline check, so even a wait of zero looks at the page once.
      if (state == "True") co_return;
      if (std::chrono::steady_clock::now() >= end) break;
      co_await net::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("Timed out waiting for " + url + " to load");
  }

  boost::asio::awaitable<json::value> evaluate(std::string function_source, json::value arg) override {
    co_await client_.set_active_tab(target_);
    // The result travels as JSON text inside an object, so a function returning 5 comes back as
    // {"v":5} and yields 5. Undefined is turned into null first, since JSON.stringify would drop
    // the key.
    std::string expression = "(async () => { const v = await (" + function_source + ")(" + json::serialize(arg) +
                             "); return JSON.stringify({v: v === undefined ? null : v}); })()";
    const std::string text = co_await client_.evaluate_js(std::move(expression));
    // Wrapped results start with a brace, so this prefix cannot be mistaken for a value.
    if (text.starts_with(kScriptError)) throw std::runtime_error(text);
    boost::system::error_code ec;
    json::value wrapped = json::parse(text, ec);
    if (ec || !wrapped.is_object()) throw std::runtime_error("Unexpected script value: " + text);
    const json::value* v = wrapped.as_object().if_contains("v");
    // JSON.stringify also drops a value such as a function, which leaves no "v"; that reads as
    // null.
    co_return v ? *v : json::value(nullptr);
  }

 private:
  automation::DevToolsClient& client_;
  std::string target_;
};

class DevToolsPages : public AppPageProvider {
 public:
  explicit DevToolsPages(automation::DevToolsClient& client) : client_(client) {}
  boost::asio::awaitable<std::shared_ptr<AppPage>> open_page() override {
    co_await client_.ensure_browser();
    const automation::TabInfo tab = co_await client_.create_tab("about:blank");
    std::shared_ptr<AppPage> page = std::make_shared<DevToolsPage>(client_, tab.id);
    co_return page;
  }

 private:
  automation::DevToolsClient& client_;
};

}  // namespace

std::shared_ptr<AppPageProvider> devtools_page_provider(automation::DevToolsClient& client) {
  return std::make_shared<DevToolsPages>(client);
}

}  // namespace vexo::tools
