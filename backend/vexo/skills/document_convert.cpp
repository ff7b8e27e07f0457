// convert_document and merge_documents.
#include <boost/json.hpp>

#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/skills/document_handlers.h"
#include "vexo/skills/html_convert.h"
#include "vexo/skills/office/docx.h"
#include "vexo/skills/office/docx_merge.h"
#include "vexo/skills/office/markdown_html.h"
#include "vexo/skills/office/package.h"
#include "vexo/skills/office/pdf_renderer.h"
#include "vexo/skills/output.h"
#include "vexo/tools/office_reader.h"
#include "vexo/tools/pdf_reader.h"
#include "vexo/tools/text_files.h"
#include "vexo/utils/html_escape.h"

namespace vexo::skills {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::text::ascii_lower;
using halvo::text::trimmed;
using tools::string_arg;

namespace {


// An empty string counts as blank too, because find_first_not_of finds nothing in it and returns
// npos.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Cuts a page at each '\n' and keeps the lines that are not blank, with their indentation and any
// trailing '\r'. "a\n\nb" gives "a" and "b": the empty piece between the two breaks is dropped.
std::vector<std::string> text_lines_of(const std::string& page) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The `<=` lets the last pass start right at the end of the text. A page ending in '\n' then
  // yields one more empty piece, which blank() drops, and `end + 1` passes the size and ends the
  // loop.
  while (start <= page.size()) {
    std::size_t end = page.find('\n', start);
    if (end == std::string::npos) end = page.size();
    std::string line = page.substr(start, end - start);
    if (!blank(line)) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The PDF page texts that are not blank.
std::vector<std::string> pdf_texts(const fs::path& pdf, const tools::JobStop& stop) {
  tools::pdf::Document doc(pdf, &stop);
  std::vector<std::string> pages;
  // The stop is looked at before each page, so a stopped job returns only the pages read so far.
  for (int i = 0; i < doc.page_count() && !stop.requested(); ++i) {
    std::string t = doc.page_text(i);
    if (!blank(t)) pages.push_back(std::move(t));
  }
  return pages;
}

// Renders the HTML to PDF bytes first and calls write_output only once they are complete, so a
// rendering that throws never reaches the output step. The path of the written file comes back
// through `out`; relative resources in the HTML are looked up from `root`.
std::string render_html_to(const fs::path& wanted, const std::string& html, const fs::path& root,
                           const tools::JobStop& stop, fs::path& out) {
  office::RenderRequest req;
  req.html = html;
  req.resource_root = root;
  const std::string pdf = office::render_pdf(req, &stop.flag());
  out = write_output(wanted, [&](const fs::path& tmp) { office::write_file_bytes(tmp, pdf); });
  return {};
}

// Builds the Word file from a blank document inside the write_output callback, so an exception
// from the conversion leaves the callback before anything is saved to `tmp`.
fs::path html_to_docx_file(const fs::path& wanted, const std::string& html, const fs::path& root) {
  return write_output(wanted, [&](const fs::path& tmp) {
    auto doc = office::docx::Document::blank();
    html_to_docx(html, doc, root);
    doc.save(tmp);
  });
}

}  // namespace

// Checks the arguments and both paths, then converts in a job and answers with text; every refusal
// is an answer starting the tool's reply, not an exception. PDF sources are reduced to plain text
// lines, while the other sources all pass through one HTML string from which each target is made.
// `ctx` and `args` are references held across suspension points, so the caller must keep them
// alive until the coroutine ends.
boost::asio::awaitable<std::string> handle_convert_document(tools::ToolContext& ctx, const json::object& args) {
  const std::string path = trimmed(string_arg(args, "path"));
  const std::string filename = trimmed(string_arg(args, "filename"));
  const std::string target = ascii_lower(trimmed(string_arg(args, "target_format")));
  if (path.empty()) co_return "Error: 'path' is required.";
  if (target.empty()) co_return "Error: 'target_format' is required.";
  const auto source = resolve_doc_path(path);
  if (!source) co_return "Error: file not found: " + path;
  if (target != "pdf" && target != "docx" && target != "html" && target != "md") {
    co_return "Error: unsupported target format '" + target + "'. Supported: pdf, docx, html, md";
  }
  if (auto refused = sandbox_refusal(*source)) co_return *refused;
  const fs::path dir = documents_dir();
  const std::string ext = "." + target;
  // Without a file name the output takes the source's stem and goes to the documents folder:
  // "a.b.docx" with target pdf becomes "a.b.pdf" there.
  const fs::path wanted = (filename.empty() ? dir / (source->stem().string() + ext)
                                                                : output_from_filename(filename, ext));
  // The output path can come from the caller's `filename`, so it is checked as well as the source,
  // and before any work starts.
  if (auto refused = sandbox_refusal(wanted)) co_return *refused;
  const std::string src_ext = ascii_lower(source->extension().string());
  // The extension was lowered above, so "REPORT.DOCX" is accepted. A file with no extension gives
  // an empty src_ext and is refused here.
  if (src_ext != ".docx" && src_ext != ".md" && src_ext != ".txt" && src_ext != ".html" && src_ext != ".pdf") {
    co_return "Error: unsupported source format '" + src_ext + "'.";
  }
  if (src_ext == ".pdf" && target == "pdf") {
    // The three escapes are the UTF-8 bytes of an arrow. A hex escape takes in every hex digit
    // that follows it, so a digit or a letter from A to F may not come directly after \x92; the P
    // here is fine.
    co_return "Error: PDF\xE2\x86\x92PDF conversion is not supported. Use pdf_operations for split/rotate/watermark.";
  }
  // The path is made absolute first because the parent of a bare relative name such as "a.md" is
  // an empty path.
  const fs::path root = fs::absolute(*source).parent_path();
  bool no_text = false;
  // The lambda captures locals of this coroutine by reference. That holds because the coroutine is
  // suspended at this co_await, with its frame alive, while the job runs.
  Built built = co_await build_off_loop(ctx, "Document conversion", [&](const tools::JobStop& stop) -> fs::path {
    if (src_ext == ".pdf") {
      const auto pages = pdf_texts(*source, stop);
      // pdf_texts leaves out blank pages, so an empty list means that no page gave text. The flag
      // carries this out of the job, since the empty path returned with it says nothing about the
      // reason.
      if (pages.empty()) {
        no_text = true;
        return {};
      }
      if (target == "md") {
        std::string md;
        // The separator goes before every page but the first: pages "a" and "b" become "a\n\nb",
        // with nothing added at the end.
        for (std::size_t i = 0; i < pages.size(); ++i) md += (i ? "\n\n" : "") + pages[i];
        return write_output(wanted, [&](const fs::path& tmp) { office::write_file_bytes(tmp, md); });
      }
      if (target == "docx") {
        return write_output(wanted, [&](const fs::path& tmp) {
          auto doc = office::docx::Document::blank();
          for (std::size_t i = 0; i < pages.size(); ++i) {
            // Each page after the first is preceded by a paragraph that holds only a page break.
            // Blank source pages are already gone, so a five-page PDF with two blank pages gives
            // three blocks of text and two breaks.
            if (i > 0) {
              xmlNode* r = doc.add_run(doc.add_paragraph(), "");
              xmlNode* br = doc.make("br");
              xmlAddChild(r, br);
              office::docx::set_attr(br, "type", "page");
            }
            // Every extracted line becomes a paragraph of its own; lines that belonged to one
            // paragraph in the PDF are not joined again.
            for (const auto& line : text_lines_of(pages[i])) doc.add_run(doc.add_paragraph(), line);
          }
          doc.save(tmp);
        });
      }
      std::string html = "<html>\n<body>";
      for (const auto& page : pages) {
        // Extracted text is plain, so `<` and `&` in it must be escaped here or they would be read
        // as markup.
        for (const auto& line : text_lines_of(page)) html += "\n<p>" + utils::html_escape(line) + "</p>";
        html += "\n<hr>";
      }
      html += "\n</body>\n</html>";
      return write_output(wanted, [&](const fs::path& tmp) { office::write_file_bytes(tmp, html); });
    }
    // From here on the source is a .docx, .md, .txt or .html file. Each is first turned into HTML,
    // even when source and target share a format, so a new source needs one branch here and works
    // with all targets.
    std::string html;
    if (src_ext == ".docx") {
      html = tools::office::docx_html(*source);
    } else if (src_ext == ".html") {
      html = tools::read_text(*source);
    } else {
      // Both .md and .txt come this way, so a line starting with "# " in a text file turns into a
      // heading. The source's stem is passed as the page title.
      office::HtmlPage page;
      html = office::markdown_to_html(tools::read_text(*source), source->stem().string(), page);
    }
    fs::path out;
    if (target == "pdf") render_html_to(wanted, html, root, stop, out);
    else if (target == "docx") out = html_to_docx_file(wanted, html, root);
    else {
      // Only Markdown needs another conversion; for an html target the intermediate string is
      // written unchanged.
      const std::string text = target == "md" ? html_to_markdown(html) : html;
      out = write_output(wanted, [&](const fs::path& tmp) { office::write_file_bytes(tmp, text); });
    }
    return out;
  });
  // This has to come before built.path is used, because the job returned an empty path in this
  // case.
  if (no_text) co_return "Error: no extractable text in this PDF. Try ocr_pdf for scanned documents.";
  if (built.stopped) co_return "Error: Stopped before the document was converted";
  if (!built.failure.empty()) co_return "Error converting document: " + built.failure;
  const std::string abs = fs::absolute(built.path).string();
  // Reached only after a finished conversion, so a stopped or failed one leaves no record. The
  // name and path come from built.path, the path write_output returned, and not from `wanted`.
  co_await register_document_in_db(built.path.stem().string(), abs, target);
  const std::string head = "Document converted: **" + source->filename().string() + "** \xE2\x86\x92 **" +
                           built.path.filename().string() + "**\n";
  if (src_ext == ".pdf") {
    co_return head + "Format: PDF \xE2\x86\x92 " + upper_ascii(target) + " (text only, formatting not preserved)\nPath: `" + abs +
        "`\n\n" + preview_marker(built.path.filename().string());
  }
  co_return head + "Format: " + src_ext + " \xE2\x86\x92 " + upper_ascii(target) + "\nPath: `" + abs + "`\n\n" +
      preview_marker(built.path.filename().string());
}

// Merges in the order of `paths` by one of two routes. When the output and all sources are .docx,
// the bodies are appended to the first document directly; any other mix is joined as one HTML page
// and rendered or converted from that.
boost::asio::awaitable<std::string> handle_merge_documents(tools::ToolContext& ctx, const json::object& args) {
  std::vector<std::string> paths;
  if (const auto* p = args.if_contains("paths"); p && p->is_array()) {
    // An element that is not a string is kept as its JSON text, so 12 becomes "12". It still
    // counts towards the minimum of two and is then looked up as a file name.
    for (const auto& v : p->as_array()) paths.push_back(v.is_string() ? trimmed(v.as_string()) : json::serialize(v));
  }
  const std::string output = trimmed(string_arg(args, "output_filename"));
  const std::string format = ascii_lower(trimmed(string_arg(args, "format", "docx")));
  const bool page_break = tools::bool_arg(args, "page_break", true);
  if (paths.size() < 2) co_return "Error: at least 2 document paths are required.";
  if (output.empty()) co_return "Error: 'output_filename' is required.";
  if (format != "docx" && format != "pdf") co_return "Error: unsupported format '" + format + "'. Use 'docx' or 'pdf'.";
  // Sources are resolved and checked one by one, and the first that is missing or refused ends the
  // merge before anything is built. A path given twice is kept twice.
  std::vector<fs::path> sources;
  for (const auto& p : paths) {
    auto r = resolve_doc_path(p);
    if (!r) co_return "Error: file not found: " + p;
    if (auto refused = sandbox_refusal(*r)) co_return *refused;
    sources.push_back(*r);
  }
  const fs::path dir = documents_dir();
  const fs::path wanted = (output_from_filename(output, "." + format));
  if (auto refused = sandbox_refusal(wanted)) co_return *refused;
  const bool body_route = format == "docx" && std::all_of(sources.begin(), sources.end(), [](const fs::path& s) {
                            return ascii_lower(s.extension().string()) == ".docx";
                          });
  // The body route has already established that every source is .docx, so only the HTML route
  // needs this check. PDF sources are refused here.
  if (!body_route) {
    for (const auto& s : sources) {
      const std::string e = ascii_lower(s.extension().string());
      if (e != ".docx" && e != ".md" && e != ".txt" && e != ".html") {
        co_return "Error: unsupported format '" + e + "' for merging: " + s.filename().string();
      }
    }
  }
  Built built = co_await build_off_loop(ctx, "Document merge", [&](const tools::JobStop& stop) -> fs::path {
    if (body_route) {
      return write_output(wanted, [&](const fs::path& tmp) {
        auto base = office::docx::Document::open(sources[0]);
        // The appended content gathers in `base` in memory and is saved to `tmp`, so the first
        // source file itself is not written to.
        for (std::size_t i = 1; i < sources.size() && !stop.requested(); ++i) {
          auto next = office::docx::Document::open(sources[i]);
          office::append_docx_body(base, next, page_break);
        }
        // The loop above also ends early on a stop. Without this throw, a document lacking the
        // later sources would be saved as if it were complete.
        if (stop.requested()) throw std::runtime_error("stopped");
        base.save(tmp);
      });
    }
    std::string body;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const std::string e = ascii_lower(sources[i].extension().string());
      std::string part;
      if (e == ".docx") part = tools::office::docx_html(sources[i]);
      else if (e == ".html") part = tools::read_text(sources[i]);
      else part = office::markdown_fragment(tools::read_text(sources[i]), true);
      // A separator stands between sources only, so three sources get two of them: page breaks, or
      // rules when page_break is false.
      if (i > 0) body += page_break ? "<div style=\"page-break-before: always;\"></div>\n" : "<hr>\n";
      body += part + "\n";
    }
    const std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n<title>Merged Document</title>\n<style>\n" +
                             office::template_css("default") + "\n</style>\n</head>\n<body>\n" + body + "</body>\n</html>\n";
    const fs::path root = fs::absolute(sources[0]).parent_path();
    fs::path out;
    if (format == "pdf") render_html_to(wanted, html, root, stop, out);
    else out = html_to_docx_file(wanted, html, root);
    return out;
  });
  // The stop is tested before the failure text, so a merge that was stopped is reported as stopped
  // even if the job also ended with an exception.
  if (built.stopped) co_return "Error: Stopped before the documents were merged";
  if (!built.failure.empty()) co_return "Error merging documents: " + built.failure;
  const std::string abs = fs::absolute(built.path).string();
  co_await register_document_in_db(built.path.stem().string(), abs, format);
  std::string names;
  for (const auto& s : sources) names += (names.empty() ? "" : ", ") + s.filename().string();
  co_return "Documents merged: " + names + " \xE2\x86\x92 **" + built.path.filename().string() + "**\nFormat: " +
      upper_ascii(format) + "\nPath: `" + abs + "`\n\n" + preview_marker(built.path.filename().string());
}

}  // namespace vexo::skills
