/*
 * Turns a document file into one complete HTML page for the canvas, choosing the builder by file
 * extension. Office files go through the office readers, text is escaped into a pre block, and a
 * PDF is only referred to by its preview address. The builders share one dark style and one page
 * frame, and that frame inserts its body unchanged, so each builder must supply markup that is
 * already escaped. HTML files skip the frame and are returned as read, apart from UTF-8 repair.
 */
#include "vexo/tools/document_pages.h"

#include <fstream>
#include <sstream>

#include "text/text.h"
#include "vexo/tools/office_reader.h"
#include "vexo/utils/html_escape.h"
#include "net/url.h"

namespace vexo::tools {

namespace {

using utils::html_escape;

constexpr const char* kBodyStyle =
    "body { font-family: -apple-system, sans-serif; padding: 2rem; background: #0f1117; "
    "color: #e4e4e7; }\n";
constexpr const char* kTableStyle =
    "table { border-collapse: collapse; width: 100%; margin: 1rem 0; }\n"
    "th, td { border: 1px solid #374151; padding: 0.5rem; text-align: left; }\n"
    "th { background: #1e1e2e; }\n";

// Neither argument is escaped here; plain text must go through html_escape before it is passed as
// body.
std::string page(const std::string& style, const std::string& body) {
  return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<style>\n" + style +
         "</style>\n</head>\n<body>\n" + body + "\n</body>\n</html>\n";
}

// Binary mode keeps line endings as stored. Damaged UTF-8 is repaired because the page frame
// declares that charset.
std::string read_replaced(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return halvo::text::repair_utf8(ss.str());
}

std::string docx_page(const std::filesystem::path& file) {
  const std::string style = std::string(kBodyStyle) +
                            "body { max-width: 800px; margin: 0 auto; }\n"
                            "h1 { color: #a78bfa; }\nh2 { color: #c4b5fd; }\nh3 { color: #ddd6fe; }\n"
                            "p { line-height: 1.7; margin-bottom: 1rem; }\n" +
                            kTableStyle + "img { max-width: 100%; }\n";
  // The reader returns markup, with the document's own text already escaped; escaping it again
  // would show the tags as text.
  return page(style, office::docx_html(file));
}

DocumentPage pptx_page(const std::filesystem::path& file) {
  const auto slides = office::pptx_slides(file);
  std::string body;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const auto& s = slides[i];
    // An untitled slide is named by its position counted from one, so index 1 becomes "Slide 2".
    body += "<div class=\"slide\">\n<h2>" +
            html_escape(s.title.empty() ? "Slide " + std::to_string(i + 1) : s.title) + "</h2>\n";
    for (const auto& b : s.blocks) {
      // A block is either a table or a paragraph; an empty table marks a paragraph.
      if (b.table.empty()) {
        body += "<p>" + html_escape(b.paragraph) + "</p>\n";
        continue;
      }
      body += "<table>\n";
      for (const auto& row : b.table) {
        body += "<tr>";
        for (const auto& cell : row) body += "<td>" + html_escape(cell) + "</td>";
        body += "</tr>\n";
      }
      body += "</table>\n";
    }
    body += "</div>\n";
  }
  const std::string style = std::string(kBodyStyle) +
                            "body { max-width: 900px; margin: 0 auto; }\n"
                            ".slide { border: 1px solid #374151; border-radius: 12px; padding: 2rem; "
                            "margin-bottom: 1.5rem; background: #1a1a2e; }\n"
                            "h2 { color: #a78bfa; margin-bottom: 1rem; }\n"
                            "p { line-height: 1.7; margin-bottom: 0.5rem; }\n" +
                            kTableStyle;
  // The count covers every slide the reader returned, empty ones included.
  return DocumentPage{page(style, body), static_cast<int>(slides.size())};
}

std::string xlsx_page(const std::filesystem::path& file) {
  std::string body;
  // The row limit is applied by the reader, so a sheet of 500 rows arrives here with 200.
  for (const auto& sheet : office::xlsx_sheets(file, 1 << 20, kPreviewSheetRows)) {
    // A sheet without rows leaves out its heading too, so its name does not appear on the page.
    if (sheet.rows.empty()) continue;
    body += "<h2>" + html_escape(sheet.name) + "</h2>\n<table>\n";
    for (const auto& row : sheet.rows) {
      body += "<tr>";
      for (const auto& cell : row) body += "<td>" + html_escape(cell) + "</td>";
      body += "</tr>\n";
    }
    body += "</table>\n";
  }
  const std::string style = std::string(kBodyStyle) +
                            "h2 { color: #a78bfa; margin: 1.5rem 0 0.5rem; }\n"
                            "table { border-collapse: collapse; width: 100%; margin-bottom: 1.5rem; "
                            "font-size: 0.85rem; }\n"
                            "th, td { border: 1px solid #374151; padding: 0.4rem 0.6rem; "
                            "text-align: left; }\n"
                            "tr:nth-child(even) { background: #1a1a2e; }\n";
  return page(style, body);
}

// The PDF is not opened, so a missing file raises no error here. Only the file name goes into the
// address, without its directory. It is percent-encoded for the URL first, then the whole address
// is escaped for the attribute.
std::string pdf_page(const std::filesystem::path& file, const std::string& base) {
  const std::string src =
      base + "/api/documents/preview/" + net::url_encode(file.filename().string());
  return page("body { margin: 0; padding: 0; background: #0f1117; }\n"
              "iframe { width: 100%; height: 100vh; border: none; }\n",
              "<iframe src=\"" + html_escape(src) + "\"></iframe>");
}

// Markdown is shown as its source, not rendered.
std::string text_page(const std::filesystem::path& file) {
  return page(std::string(kBodyStyle) + "pre { white-space: pre-wrap; line-height: 1.6; "
                                        "font-size: 0.95rem; }\n",
              "<pre>" + html_escape(read_replaced(file)) + "</pre>");
}

}  // namespace

// The extension alone decides, in any letter case, so "A.PDF" is treated as a PDF. An unknown kind
// returns nothing before the file is touched.
std::optional<DocumentPage> document_page(const std::filesystem::path& file,
                                          const std::string& preview_base) {
  const std::string ext = halvo::text::ascii_lower(file.extension().string());
  if (ext == ".docx") return DocumentPage{docx_page(file), std::nullopt};
  if (ext == ".pptx") return pptx_page(file);
  if (ext == ".xlsx") return DocumentPage{xlsx_page(file), std::nullopt};
  if (ext == ".pdf") return DocumentPage{pdf_page(file, preview_base), std::nullopt};
  if (ext == ".html" || ext == ".htm") return DocumentPage{read_replaced(file), std::nullopt};
  if (ext == ".md" || ext == ".txt") return DocumentPage{text_page(file), std::nullopt};
  return std::nullopt;
}

}  // namespace vexo::tools
