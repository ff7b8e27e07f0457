// Markdown to one complete, styled HTML document for the PDF renderer: cmark-gfm with pipe
// tables, raw HTML passed through and hard line breaks; heading ids and "[TOC]" by our own
// pass over its tree; h2 and h3 sections; the page rule with header and footer boxes, the
// keeping rules and one of eight style templates.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::office {

struct HtmlPage {
  std::string template_name = "default";
  std::string page_size = "a4";
  std::string orientation = "portrait";
  std::map<std::string, std::string> margins;  // top, right, bottom, left; missing: defaults
  std::optional<std::string> header;
  std::optional<std::string> footer;  // "{page}" stands for the page number
};

// The text area of the page in CSS pixels (width, height), for fitting wide blocks.
struct PageBox {
  double width_px = 0;
  double height_px = 0;
};

// The style rules of a template (`default` for an unknown name).
const std::string& template_css(const std::string& name);

// Markdown → HTML body (no sections), with heading ids and [TOC]. `gfm_only`: only pipe
// tables and fenced code (no ids, no hard breaks, no TOC), as the merge reads Markdown.
std::string markdown_fragment(std::string_view markdown, bool gfm_only = false);

// Wraps the body's lines in sections: each line that begins "<h2" or "<h3" closes the open
// section and opens a new one.
std::string wrap_sections(const std::string& html);

// A margin as CSS: a number with a unit (mm, cm, in, pt, px, pc, em) or a bare number of
// millimetres; std::invalid_argument "invalid margin '…'" for anything else.
std::string css_margin(const std::string& text);

// The whole document. Throws std::invalid_argument for a margin it refuses.
std::string markdown_to_html(std::string_view markdown, const std::string& title, const HtmlPage& page);

// The page's text area for `page` (margins as css_margin accepts them).
PageBox page_box(const HtmlPage& page);

}  // namespace vexo::office
