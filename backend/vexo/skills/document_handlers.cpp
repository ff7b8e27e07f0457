/*
 * Creates documents from Markdown, edits Word files in place, and gathers the handlers of all
 * document tools into one map. Both handlers here first check arguments and paths and answer a bad
 * one with an error text, then do the slow work in a job they await. Creation writes a new output
 * file and records it in the database; an edit works on a copy in memory, replaces the file only
 * after every operation has succeeded, and records nothing. The job lambdas share the coroutine's
 * locals by reference, and the answer is put together from what they leave behind.
 */
#include "vexo/skills/document_handlers.h"

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/security/sandbox.h"
#include "vexo/skills/deck_readers.h"
#include "vexo/skills/inspect_handlers.h"
#include "vexo/skills/install.h"
#include "vexo/skills/sheet_handlers.h"
#include "vexo/skills/pdf_handlers.h"
#include "vexo/skills/presentation_handlers.h"
#include "vexo/skills/office/docx_edit.h"
#include "vexo/skills/office/markdown_docx.h"
#include "vexo/skills/office/markdown_html.h"
#include "vexo/skills/office/package.h"
#include "vexo/skills/office/pdf_renderer.h"
#include "vexo/skills/output.h"
#include "vexo/tools/document_tools.h"
#include "vexo/tools/text_files.h"

namespace vexo::skills {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::text::ascii_lower;
using halvo::text::trimmed;
using tools::string_arg;

namespace {


// A margins argument as side → text; std::invalid_argument when it is not an object.
std::optional<std::map<std::string, std::string>> margins_arg(const json::object& args) {
  // A missing or null argument means no margins were given. This is called inside the creation
  // job, so the exception goes to build_off_loop and does not leave the handler directly.
  const auto* v = args.if_contains("margins");
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) throw std::invalid_argument("'margins' must be an object");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v->as_object()) {
    // Text is kept as given and a number becomes its JSON text, so {"top": 20} yields "20". Sides
    // with another kind of value, such as true or null, are left out.
    if (value.is_string()) out[std::string(key)] = std::string(value.as_string());
    else if (value.is_number()) out[std::string(key)] = json::serialize(value);
  }
  return out;
}

// Gives a value only for a string that is not empty. There is no trimming, so a single space
// counts as text.
std::optional<std::string> optional_text(const json::object& args, std::string_view key) {
  const auto* v = args.if_contains(key);
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

// The style comes from `template`, then `style`, then "default". The content comes from
// `source_file` when one is given, and otherwise from `content`. All checks on paths and formats
// are done before the job starts, so the job begins with settled values, apart from the margins,
// header and footer it reads from `args`.
boost::asio::awaitable<std::string> handle_create_document(tools::ToolContext& ctx, const json::object& args) {
  const std::string title = trimmed(string_arg(args, "title"));
  std::string content = string_arg(args, "content");
  const std::string source_file = trimmed(string_arg(args, "source_file"));
  const std::string filename = trimmed(string_arg(args, "filename"));
  const std::string template_docx = trimmed(string_arg(args, "template_docx"));
  const std::string format = ascii_lower(trimmed(string_arg(args, "format", "pdf")));
  std::string style = ascii_lower(trimmed(string_arg(args, "template")));
  if (style.empty()) style = ascii_lower(trimmed(string_arg(args, "style", "default")));
  // Still needed after the default above: a `style` of blanks is present, so trimming it leaves an
  // empty name.
  if (style.empty()) style = "default";
  const std::string page_size = ascii_lower(trimmed(string_arg(args, "page_size", "a4")));
  const std::string orientation = ascii_lower(trimmed(string_arg(args, "orientation", "portrait")));

  if (title.empty()) co_return "Error: 'title' is required.";
  if (!source_file.empty()) {
    // The check comes before the existence test, so a refused path gets the same refusal whether
    // or not the file exists.
    if (auto refused = sandbox_refusal(source_file)) co_return *refused;
    std::error_code ec;
    if (!fs::exists(source_file, ec)) co_return "Error: source_file not found: " + source_file;
    try {
      // The file's text replaces any `content` argument. Reading happens in the coroutine, outside
      // the job, so its exceptions have to be caught here.
      content = trimmed(tools::read_text(source_file));
    } catch (const std::exception& e) {
      co_return std::string("Error reading source_file: ") + e.what();
    }
  }
  if (trimmed(content).empty()) co_return "Error: 'content' or 'source_file' is required.";
  if (format != "pdf" && format != "docx") co_return "Error: unsupported format '" + format + "'. Use 'pdf' or 'docx'.";

  const fs::path dir = documents_dir();
  const std::string ext = "." + format;
  const fs::path wanted = (filename.empty() ? dir / sanitize_filename(title, ext)
                                                                : output_from_filename(filename, ext));
  if (auto refused = sandbox_refusal(wanted)) co_return *refused;

  std::optional<fs::path> template_path;
  // A template counts only for Word output. It is looked up as given and then in the documents
  // folder; joining an absolute path to `dir` yields that same path. If neither exists,
  // template_path stays empty and the document is built without a template.
  if (format == "docx" && !template_docx.empty()) {
    std::error_code ec;
    fs::path t = template_docx;
    if (!fs::exists(t, ec)) t = dir / template_docx;
    if (fs::exists(t, ec)) {
      if (auto refused = sandbox_refusal(t)) co_return *refused;
      template_path = t;
    }
  }

  Built built = co_await build_off_loop(ctx, "Document creation", [&](const tools::JobStop& stop) -> fs::path {
    const auto margins = margins_arg(args);
    if (format == "pdf") {
      office::HtmlPage page;
      page.template_name = style;
      page.page_size = page_size;
      page.orientation = orientation;
      if (margins) page.margins = *margins;
      page.header = optional_text(args, "header");
      page.footer = optional_text(args, "footer");
      office::RenderRequest req;
      req.html = office::markdown_to_html(content, title, page);
      // The box is worked out from the same `page` the HTML was made with, so the size,
      // orientation and margins must be set before this point.
      req.fit = office::page_box(page);
      // Relative resources are looked up beside the source file, or in the documents folder when
      // the content came as an argument.
      req.resource_root = source_file.empty() ? dir : fs::absolute(source_file).parent_path();
      const std::string pdf = office::render_pdf(req, &stop.flag());
      return write_output(wanted, [&](const fs::path& tmp) { office::write_file_bytes(tmp, pdf); });
    }
    office::PageArgs page;
    page.page_size = page_size;
    page.orientation = orientation;
    page.margins = margins;
    page.header = optional_text(args, "header");
    page.footer = optional_text(args, "footer");
    std::string markdown = content;
    const std::string_view head = halvo::text::trim(markdown, "\r\n");
    // The title is put on top unless the text already opens with a level-one heading. "# Report"
    // is left alone, while "## Intro" and "#tag" get the title, as their second character is not
    // white space. The cast is needed because isspace is undefined for negative char values, which
    // UTF-8 bytes can be.
    if (!(head.size() >= 2 && head[0] == '#' && std::isspace(static_cast<unsigned char>(head[1])))) {
      // `head` is a view into `markdown`, so it must not be used after this assignment.
      markdown = "# " + title + "\n\n" + markdown;
    }
    return write_output(wanted, [&](const fs::path& tmp) {
      office::markdown_to_docx(markdown, style, tmp, template_path, page);
    });
  });
  if (built.stopped) co_return "Error: Stopped before the document was created";
  if (!built.failure.empty()) co_return "Error creating document: " + built.failure;

  const std::string abs = fs::absolute(built.path).string();
  co_await register_document_in_db(built.path.stem().string(), abs, format);
  co_return "Document created: **" + built.path.filename().string() + "**\nPath: `" + abs + "`\nFormat: " +
      upper_ascii(format) + "\nTemplate: " + style + "\n\n" + preview_marker(built.path.filename().string());
}

// Applies a list of operations to one .docx file, all or nothing: they change the document in
// memory, and an exception from any of them ends the job before the save. Operations that merely
// find nothing to do report that in their summary and do not stop the rest.
boost::asio::awaitable<std::string> handle_edit_document(tools::ToolContext& ctx, const json::object& args) {
  const std::string path = trimmed(string_arg(args, "path"));
  if (path.empty()) co_return "Error: 'path' is required.";
  const auto* ops_v = args.if_contains("operations");
  if (!ops_v || !ops_v->is_array() || ops_v->as_array().empty()) co_return "Error: 'operations' list is required.";
  const json::array ops = ops_v->as_array();
  const auto resolved = resolve_doc_path(path);
  if (!resolved) co_return "Error: file not found: " + path;
  if (auto refused = sandbox_refusal(*resolved)) co_return *refused;
  const std::string ext = ascii_lower(resolved->extension().string());
  if (ext == ".pdf") {
    co_return "Error: PDF files cannot be edited directly. Convert to DOCX first with convert_document, edit, then "
              "convert back to PDF.";
  }
  if (ext != ".docx") co_return "Error: unsupported format '" + ext + "' for editing. Only .docx is supported.";

  std::string answer;
  // Gives nothing for a path that is not a regular file, so a folder is treated like a missing
  // file and the caller can try the next place.
  const auto checked = [](const fs::path& p) -> std::optional<fs::path> {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return security::validate_path(p.string());  // a refusal ends the edit
  };
  office::EditFiles files;
  // The path is tried as given first, then below the documents folder, which lets an operation
  // name "pic.png" alone. The lambda refers to `checked`, so `files` must not outlive this
  // coroutine.
  files.picture = [&checked](const std::string& p) -> std::optional<fs::path> {
    if (auto f = checked(p)) return f;
    return checked(config::settings().DOCUMENTS_DIR / p);
  };
  files.template_docx = [&checked](const std::string& p) -> std::optional<fs::path> {
    auto r = resolve_doc_path(p);
    return r ? checked(*r) : std::nullopt;
  };
  auto outcome = co_await tools::run_stoppable(ctx, [&](const tools::JobStop&) -> std::string {
    // The optional lets the document be opened inside one try block and still be there for the
    // editing and saving blocks below, each of which has its own error prefix.
    std::optional<office::docx::Document> doc;
    try {
      doc.emplace(office::docx::Document::open(*resolved));
    } catch (const std::exception& e) {
      answer = std::string("Error opening document: ") + e.what();
      return {};
    }
    std::string summaries;
    try {
      office::DocxEditor editor(*doc, files);
      // One editor serves all operations, so each sees the changes of those before it; paragraph
      // and table indices count in the document as it stands at that moment.
      summaries = apply_operations(ops, [&](const json::object& op) { return editor.apply(op); });
    } catch (const std::exception& e) {
      answer = std::string("Error: ") + e.what();
      return {};
    }
    try {
      // to_bytes() finishes before write_replacing is called, so an error while packing the
      // document leaves the file untouched.
      tools::write_replacing(*resolved, doc->to_bytes());
    } catch (const std::exception& e) {
      answer = std::string("Error saving document: ") + e.what();
      return {};
    }
    answer = "Document edited: **" + resolved->filename().string() + "**\nOperations: " + summaries + "\n\n" +
             preview_marker(resolved->filename().string());
    return {};
  });
  // The job hands its text over through `answer`; an empty outcome therefore means only that the
  // run was stopped.
  if (!outcome) co_return "Error: Stopped before the document was edited";
  co_return answer;
}

// The keys are the tool names by which handlers are found, so they must match the names the tools
// are declared under.
tools::HandlerMap document_handlers() {
  tools::HandlerMap map;
  map["create_document"] = tools::HandlerEntry{handle_create_document, true};
  map["edit_document"] = tools::HandlerEntry{handle_edit_document, true};
  map["convert_document"] = tools::HandlerEntry{handle_convert_document, true};
  map["merge_documents"] = tools::HandlerEntry{handle_merge_documents, true};
  return map;
}

// merge() keeps the entry already present when two maps share a name, so the handlers of this
// module win over those added later. The map is complete before it is handed on.
void install_document_tools() {
  tools::HandlerMap map = document_handlers();
  map.merge(pdf_handlers());
  map.merge(inspect_handlers());
  map.merge(sheet_handlers());
  map.merge(deck_reader_handlers());
  map.merge(presentation_handlers());
  tools::install_document_handlers(std::move(map));
}

}  // namespace vexo::skills
