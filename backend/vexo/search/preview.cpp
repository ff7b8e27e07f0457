/*
 * Renders Markdown to an HTML fragment with cmark-gfm and puts a full page around a fragment.
 * markdown_to_html feeds a parser, renders the finished tree and copies the text out, and throws
 * std::runtime_error when the parser or the tree is null. wrap_html joins strings and escapes the
 * title alone, so the body has to be markup already.
 */
#include "vexo/search/preview.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "vexo/utils/html_escape.h"

namespace vexo::search {

std::string markdown_to_html(std::string_view markdown) {
  static std::once_flag once;
  // Registration changes state shared by the whole process; call_once makes concurrent first
  // callers wait until it is done.
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // Raw HTML is never passed through (no CMARK_OPT_UNSAFE): the page is served on our origin.
  const int options = CMARK_OPT_DEFAULT;
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(options),
                                                                     cmark_parser_free);
  if (!parser) throw std::runtime_error("the Markdown parser did not start");
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    // Extensions have to be attached before the text is fed. One that is not found is skipped, and
    // its syntax is then read as ordinary Markdown.
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), ext);
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(cmark_parser_finish(parser.get()),
                                                              cmark_node_free);
  if (!doc) throw std::runtime_error("the Markdown could not be read");
  // The renderer takes the extension list from the parser, so the parser must still be alive here.
  char* html = cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out = html ? html : "";
  // The rendered text belongs to cmark's allocator and is released through it, after the copy.
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

std::string wrap_html(std::string_view title, std::string_view body) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  page += utils::html_escape(title);
  page +=
      "</title>\n<style>\n"
      "body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif; "
      "margin: 40px auto; max-width: 800px; color: #222; line-height: 1.6; padding: 0 20px; }\n"
      "table { border-collapse: collapse; width: 100%; margin: 16px 0; }\n"
      "th, td { border: 1px solid #ddd; padding: 8px 12px; text-align: left; }\n"
      "th { background: #f5f5f5; }\n"
      "img { max-width: 100%; }\n"
      "</style>\n</head>\n<body>\n";
  page += body;
  page += "\n</body>\n</html>\n";
  return page;
}

}  // namespace vexo::search
