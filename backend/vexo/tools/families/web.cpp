// Web search and page fetching without a browser.
#include "vexo/tools/families.h"
#include "vexo/tools/web_fetch.h"
#include "vexo/tools/web_search.h"

namespace vexo::tools::families {

namespace {

// Offers two web tools that need no browser: the table gives each tool's description, parameter
// schema and required argument, and web() pairs the same tool names with their handlers. Only the
// name string ties a definition to its handler here, so a rename has to be made in both places.
const std::vector<ToolSpec> kWebDefinitions = {
    {"web_search", "Search the web; returns results with snippets.",
     R"J({"query":{"type":"string","description":"The search query"},
        "max_results":{"type":"integer","description":"Results to return (default 5)"}})J",
     "query"},
    {"web_fetch",
     "Fetch a web page without a browser and return it as clean Markdown. Many dynamic or "
     "protected sites answer 403 or nothing: open those in the user's browser instead. Internal "
     "addresses are refused; pages are cached.",
     R"J({"url":{"type":"string","description":"The URL, with http:// or https://"},
        "format":{"type":"string","enum":["markdown","text","html"],"description":"Output format (default markdown)"}})J",
     "url"},
};

}  // namespace

Family web() {
  // The table is passed by address, so it must stay at namespace scope.
  return Family{"web", &kWebDefinitions,
                HandlerMap{{"web_search", {web::handle_web_search}},
                           {"web_fetch", {web::handle_web_fetch}}}};
}

}  // namespace vexo::tools::families
