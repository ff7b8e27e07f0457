// web_search: the first search engine's result page, else the second one's, as a numbered list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/tools/tool_context.h"

namespace vexo::tools::web {

struct SearchResult {
  std::string title;
  std::string href;
  std::string body;  // at most 300 characters
};

// Arguments `query` and `max_results` (default 5). Never fails: engine failures are logged.
boost::asio::awaitable<std::string> handle_web_search(ToolContext& ctx,
                                                      const boost::json::object& args);

// The results of each engine's HTML result page. `own_host` is the engine's host name, whose
// own links are passed over.
std::vector<SearchResult> parse_brave_results(std::string_view page, std::string_view own_host,
                                              std::size_t max_results);
std::vector<SearchResult> parse_ddg_results(std::string_view page, std::string_view own_host,
                                            std::size_t max_results);

// Where the two engines are reached (scheme and authority): the settings BRAVE_SEARCH_URL and
// DUCKDUCKGO_URL when first asked. Tests point them at fakes.
struct SearchEngines {
  std::string brave = "https://search.brave.com";
  std::string ddg = "https://html.duckduckgo.com";
};
// Thread: the event loop's; tests replace it while no search runs.
SearchEngines& search_engines();

}  // namespace vexo::tools::web
