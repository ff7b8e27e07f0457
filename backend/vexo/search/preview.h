// The pages the document previews answer: Markdown rendered to HTML (tables and fenced code;
// raw HTML is left out) and the page around converted markup.
#pragma once

#include <string>
#include <string_view>

namespace vexo::search {

std::string markdown_to_html(std::string_view markdown);
// An HTML5 page titled `title` (escaped) around `body`, with the preview's style sheet.
std::string wrap_html(std::string_view title, std::string_view body);

}  // namespace vexo::search
