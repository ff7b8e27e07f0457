// The main text of a web page, as Markdown or plain text: navigation, boilerplate, links and
// images left out, tables kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexo::tools::web {

struct ExtractedContent {
  std::string title;
  std::string content;
};

// `format` "markdown" gives Markdown, anything else plain text; the content holds at most
// `limit` characters. When the main text comes out (almost) empty while the body holds plenty
// of text, a simpler extraction of the page's main part stands in.
ExtractedContent extract_content(std::string_view html, std::string_view url,
                                 std::string_view format, std::size_t limit = 10'000);

// The trimmed text of the page's first title element, or empty.
std::string page_title(std::string_view html);

// Every run of three or more line feeds becomes two; the text is trimmed.
std::string clean_text(std::string_view text);

}  // namespace vexo::tools::web
