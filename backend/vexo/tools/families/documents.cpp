// Document production: Word documents, PDF files, spreadsheets and presentations in the
// documents folder. Their handlers are reached through the website family's map.
#include "vexo/tools/families.h"

#include "vexo/tools/dispatch.h"
#include "vexo/tools/document_tools.h"
#include "vexo/tools/website_tools.h"

namespace vexo::tools::families {

namespace {

// Describes twenty document tools and joins them to handlers that arrive at run time. Entries
// given to install_document_handlers go into one process-wide map; documents() first fills a map
// of its own with unavailable entries and lays the installed ones over it, so it works before and
// after the installation. A row holds the name, the text for the model, the argument schema as
// JSON and the argument names joined by commas, which list_documents leaves out. The J in the raw
// string marks is needed: the schemas contain a closing parenthesis followed by a quote, which
// would end a plain raw string early.
const std::vector<ToolSpec> kDocumentsDefinitions = {
    {"create_document",
     "Create a PDF or DOCX from Markdown with professional styling: headings, lists, tables, bold "
     "and italic, code blocks and block quotes. Eight style templates (default, formal, minimal, "
     "invoice, resume, letter, report, memo); page size a4/letter/legal, "
     "orientation, margins, header and footer. For long documents write the Markdown to a file "
     "with write_file (appending in several chunks) and pass it as source_file. The document is "
     "saved to the documents folder and a preview link is returned.",
     R"J({"title":{"type":"string","description":"Document title; names the file"},
        "content":{"type":"string","description":"The body in Markdown"},
        "source_file":{"type":"string","description":"Path of a Markdown file used instead of content (absolute or relative to documents folder)"},
        "format":{"type":"string","enum":["pdf","docx"],"description":"Output format (default pdf)"},
        "filename":{"type":"string","description":"Output file name without extension"},
        "style":{"type":"string","enum":["default","formal","minimal","invoice","resume","letter","report","memo"],"description":"Style template (default 'default')"},
        "page_size":{"type":"string","enum":["a4","letter","legal"],"description":"Paper size (default a4)"},
        "orientation":{"type":"string","enum":["portrait","landscape"],"description":"Orientation (default portrait)"},
        "margins":{"type":"object","description":"Margins as lengths with units, e.g. '25mm'",
                   "properties":{"top":{"type":"string"},"bottom":{"type":"string"},"left":{"type":"string"},"right":{"type":"string"}}},
        "header":{"type":"string","description":"Page header text"},
        "footer":{"type":"string","description":"Page footer text; {page} stands for the page number"},
        "template_docx":{"type":"string","description":"DOCX to build on (DOCX only)"}})J",
     "title"},
    {"edit_document",
     "Edit an existing DOCX with a list of operations (replace, regex_replace, append, prepend, "
     "add_section, remove_section, insert_table, edit_table_cell, edit_paragraph, "
     "move_paragraph, set_style, add_list, add_hyperlink, insert_toc, apply_template and more). "
     "Call read_docx_structure first to learn the paragraph indices, tables and styles. Only "
     "DOCX files can be edited: convert a PDF to DOCX first, edit it, and convert it back.",
     R"J({"path":{"type":"string","description":"The DOCX file (absolute or relative to documents folder)"},
        "operations":{"type":"array","description":"The operations, applied in order",
                      "items":{"type":"object","properties":{"type":{"type":"string","description":"Operation name"}},"required":["type"]}}})J",
     "path,operations"},
    {"convert_document",
     "Convert a document: DOCX to PDF, HTML or MD; MD or TXT to PDF, DOCX or HTML; HTML to PDF or "
     "DOCX. PDF sources cannot be converted.",
     R"J({"path":{"type":"string","description":"Source document (absolute or relative to documents folder)"},
        "target_format":{"type":"string","enum":["pdf","docx","html","md"],"description":"Target format"},
        "filename":{"type":"string","description":"Output file name without extension"}})J",
     "path,target_format"},
    {"merge_documents",
     "Merge documents in order into one DOCX or PDF (DOCX and mixed formats supported); a page "
     "break separates them unless switched off.",
     R"J({"paths":{"type":"array","items":{"type":"string"},"description":"The documents in merge order (absolute or relative to documents folder)"},
        "output_filename":{"type":"string","description":"Output file name without extension"},
        "format":{"type":"string","enum":["docx","pdf"],"description":"Output format (default docx)"},
        "page_break":{"type":"boolean","description":"Page break between documents (default true)"}})J",
     "paths,output_filename"},
    {"create_spreadsheet",
     "Create an XLSX with several sheets, each with optional headers and rows; headers are bold, "
     "columns auto-sized and rows in alternating colours. Write large data to a JSON file first "
     "and pass it as source_file.",
     R"J({"title":{"type":"string","description":"Workbook title; names the file"},
        "sheets":{"type":"array","description":"The sheets",
                  "items":{"type":"object","properties":{
                    "name":{"type":"string"},
                    "headers":{"type":"array","items":{"type":"string"}},
                    "rows":{"type":"array","items":{"type":"array","items":{}}}},
                    "required":["name","rows"]}},
        "source_file":{"type":"string","description":"Path of a JSON file holding the sheets array"},
        "filename":{"type":"string","description":"Output file name without extension"}})J",
     "title,sheets"},
    {"document_info",
     "Metadata of a DOCX, PDF or XLSX document: page count, word count, file size and the like.",
     R"J({"path":{"type":"string","description":"The document (absolute or relative to documents folder)"}})J",
     "path"},
    {"read_docx_structure",
     "The structure of a DOCX: numbered paragraphs with their styles, tables and properties. Use "
     "it before editing; the paragraph indices serve edit_paragraph and move_paragraph.",
     R"J({"path":{"type":"string","description":"The DOCX file (absolute or relative to documents folder)"},
        "max_text_length":{"type":"integer","description":"Characters shown per paragraph (default 100, 0 for all)"},
        "include_properties":{"type":"boolean","description":"Include the document properties (default true)"}})J",
     "path"},
    {"list_documents", "List the documents folder, optionally filtered by name or format.",
     R"J({"search":{"type":"string","description":"Part of the file name"},
        "format":{"type":"string","enum":["all","pdf","docx","xlsx","html","md"],"description":"Format (default all)"}})J"},
    {"edit_spreadsheet",
     "Apply a list of operations to an existing XLSX file and save it once. Each operation may "
     "name its `sheet` (default the active sheet). Operations: set_cell (cell, value; a text "
     "beginning with = is a formula), set_range (start_cell, default A1; data: array of rows), "
     "add_row (data), delete_row (row), delete_column (column), insert_row (row), insert_column "
     "(column), add_sheet (name), remove_sheet (name), rename_sheet (old_name, new_name), "
     "set_formula (cell, formula such as =SUM(A1:A10)), format_cells (range; bold, font_size, "
     "font_color such as 0000FF for blue inputs, fill_color, number_format such as $#,##0, 0.0% "
     "or yyyy-mm-dd, alignment {horizontal, vertical, wrap_text}), merge_cells (range), "
     "unmerge_cells (range), freeze_panes (cell, A2 freezes row 1; none unfreezes), auto_filter "
     "(range, default the used area), column_width (column letter, width), row_height (row, "
     "height in points), add_chart (chart_type bar, column, line or pie; data_range with the "
     "series names in its first row, or min_row, max_row, min_col, max_col; categories_range; "
     "title; position, default E2), conditional_format (range; rule_type cell_is with operator, "
     "value and fill_color, or color_scale with start_color, mid_color, end_color), sort (range, "
     "column counted from 1 within the range, reverse). Rows and columns count from 1.",
     R"J({"path":{"type":"string","description":"The XLSX file (absolute or relative to documents folder)"},
        "operations":{"type":"array","description":"The operations, applied in order",
                      "items":{"type":"object","properties":{
                        "type":{"type":"string","enum":["set_cell","set_range","add_row","delete_row","delete_column","insert_row","insert_column","add_sheet","remove_sheet","rename_sheet","set_formula","format_cells","merge_cells","unmerge_cells","freeze_panes","auto_filter","column_width","row_height","add_chart","conditional_format","sort"]},
                        "sheet":{"type":"string"},"cell":{"type":"string"},"value":{},
                        "data":{"type":"array","items":{}},"start_cell":{"type":"string"},
                        "row":{"type":"integer"},"column":{},"name":{"type":"string"},
                        "old_name":{"type":"string"},"new_name":{"type":"string"},"formula":{"type":"string"},
                        "range":{"type":"string"},"bold":{"type":"boolean"},"fill_color":{"type":"string"},
                        "font_size":{"type":"number"},"font_color":{"type":"string"},"number_format":{"type":"string"},
                        "alignment":{"type":"object","properties":{"horizontal":{"type":"string"},"vertical":{"type":"string"},"wrap_text":{"type":"boolean"}}},
                        "width":{"type":"number"},"height":{"type":"number"},
                        "chart_type":{"type":"string","enum":["bar","column","line","pie"]},
                        "data_range":{"type":"string"},"categories_range":{"type":"string"},"title":{"type":"string"},
                        "position":{"type":"string"},"min_col":{"type":"integer"},"max_col":{"type":"integer"},
                        "min_row":{"type":"integer"},"max_row":{"type":"integer"},
                        "rule_type":{"type":"string","enum":["cell_is","color_scale"]},"operator":{"type":"string"},
                        "start_color":{"type":"string"},"mid_color":{"type":"string"},"end_color":{"type":"string"},
                        "reverse":{"type":"boolean"}},"required":["type"]}}})J",
     "path,operations"},
    {"extract_pdf_tables", "Extract the tables of a PDF to CSV, XLSX or JSON.",
     R"J({"path":{"type":"string","description":"The PDF file (absolute or relative to documents folder)"},
        "pages":{"type":"array","items":{"type":"integer"},"description":"Pages, counted from 1 (default all)"},
        "output_format":{"type":"string","enum":["csv","xlsx","json"],"description":"Output format (default csv)"},
        "output_path":{"type":"string","description":"File to write"}})J",
     "path"},
    {"ocr_pdf", "Recognise the text of scanned PDF pages.",
     R"J({"path":{"type":"string","description":"The PDF file (absolute or relative to documents folder)"},
        "pages":{"type":"array","items":{"type":"integer"},"description":"Pages, counted from 1 (default the first 50)"},
        "language":{"type":"string","description":"Recognition language code such as eng, fra, deu (default eng)"}})J",
     "path"},
    {"fill_pdf_form",
     "Fill the fields of a PDF form; without fields, list the form's fields.",
     R"J({"path":{"type":"string","description":"The PDF file (absolute or relative to documents folder)"},
        "fields":{"type":"object","description":"Field name to value"},
        "output_path":{"type":"string","description":"File to write"}})J",
     "path"},
    {"pdf_operations", "Split, rotate, encrypt, decrypt or watermark a PDF.",
     R"J({"path":{"type":"string","description":"The PDF file (absolute or relative to documents folder)"},
        "operation":{"type":"string","enum":["split","rotate","encrypt","decrypt","watermark"],"description":"The operation"},
        "output_path":{"type":"string","description":"File to write (not used by split)"},
        "page_ranges":{"type":"string","description":"split: 'each', or ranges such as '1-3,5,8-10' (default each)"},
        "pages":{"type":"array","items":{"type":"integer"},"description":"rotate: pages, counted from 1 (default all)"},
        "angle":{"type":"integer","enum":[90,180,270],"description":"rotate: degrees clockwise (default 90)"},
        "password":{"type":"string","description":"encrypt: user password; decrypt: password to open the file"},
        "owner_password":{"type":"string","description":"encrypt: owner password (default the user password)"},
        "watermark_text":{"type":"string","description":"watermark: text stamp"},
        "watermark_pdf":{"type":"string","description":"watermark: PDF whose first page is the overlay"},
        "opacity":{"type":"number","description":"watermark: opacity of the text stamp, 0.0 to 1.0 (default 0.15)"}})J",
     "path,operation"},
    {"spreadsheet_operations",
     "Analyse an XLSX, CSV or TSV file (statistics, column facts, missing values, a preview), "
     "convert CSV or TSV to XLSX, or one XLSX sheet to CSV.",
     R"J({"operation":{"type":"string","enum":["analyze","csv_to_xlsx","xlsx_to_csv"],"description":"The operation"},
        "path":{"type":"string","description":"The table (absolute or relative to documents folder)"},
        "sheet":{"type":"string","description":"Sheet to read (default the first)"},
        "output_path":{"type":"string","description":"Where to write a conversion"}})J",
     "operation,path"},
    {"create_presentation",
     "Create a PowerPoint deck from a list of slides (title, content, bullets, images, charts, "
     "tables, shapes) with an optional style and template deck. Write many slides to a JSON file "
     "first and pass it as source_file.",
     R"J({"title":{"type":"string","description":"Presentation title; names the file"},
        "slides":{"type":"array","description":"The slides in order",
                  "items":{"type":"object","properties":{
                    "title":{"type":"string"},"content":{"type":"string"},
                    "type":{"type":"string","enum":["title","section","content","blank"]},
                    "bullets":{"type":"array","items":{}},
                    "image":{"type":"string"},"chart":{"type":"object"},"table":{"type":"object"},
                    "shapes":{"type":"array","items":{"type":"object"}},"style":{"type":"object"}}}},
        "filename":{"type":"string","description":"Output file name"},
        "style":{"type":"object","description":"Default style of every slide (bg_color, title_color, text_color, font, title_size, text_size, bold_title)"},
        "template":{"type":"string","description":"Deck whose masters, layouts and theme are kept"},
        "source_file":{"type":"string","description":"Path of a JSON file holding the slides array"}})J",
     "title"},
    {"edit_presentation",
     "Edit an existing deck with a list of operations: add_slide, remove_slide, update_text, "
     "reorder_slides, style_slide, style_all, update_notes.",
     R"J({"path":{"type":"string","description":"The PPTX file (absolute or relative to documents folder)"},
        "operations":{"type":"array","description":"The operations, applied in order",
                      "items":{"type":"object","properties":{"action":{"type":"string"}}}}})J",
     "path,operations"},
    {"read_presentation", "The slide texts and speaker notes of a PPTX.",
     R"J({"path":{"type":"string","description":"The PPTX file (absolute or relative to documents folder)"}})J",
     "path"},
    {"presentation_info", "Slide count, slide size, file size and layouts of a PPTX.",
     R"J({"path":{"type":"string","description":"The PPTX file (absolute or relative to documents folder)"}})J",
     "path"},
    {"read_presentation_style",
     "The explicit colours, fonts and backgrounds of each slide of a PPTX, and a style object "
     "that create_presentation accepts as it is.",
     R"J({"path":{"type":"string","description":"The PPTX file (absolute or relative to documents folder)"}})J",
     "path"},
    {"presentation_operations", "Merge several decks, or convert a file to PDF.",
     R"J({"operation":{"type":"string","enum":["merge","convert_to_pdf"],"description":"The operation"},
        "paths":{"type":"array","items":{"type":"string"},"description":"merge: the decks, at least two"},
        "path":{"type":"string","description":"convert_to_pdf: the file to convert"},
        "output_path":{"type":"string","description":"Target file"}})J",
     "operation"},
};

}  // namespace


// The names listed in the body repeat the twenty names of the table, and nothing here compares the
// two lists. A tool added to the table has to be added there as well, or it is offered without an
// entry until a handler for it is installed. The result is a snapshot: the local map receives
// copies, so a Family built before install_document_handlers runs keeps its unavailable entries,
// and documents() must be called again to pick up the new ones.
Family documents() {
  // The unavailable entries go in first and the installed ones second. In the opposite order they
  // would overwrite working handlers. Because of this base a lookup by any name of the table finds
  // an entry even when nothing has been installed, so a caller need not treat a tool that is
  // described but not yet served as an unknown name.
  HandlerMap h =
      unavailable_handlers({"create_document", "edit_document", "convert_document",
                            "merge_documents", "create_spreadsheet", "document_info",
                            "read_docx_structure", "list_documents", "edit_spreadsheet",
                            "extract_pdf_tables", "ocr_pdf", "fill_pdf_form", "pdf_operations",
                            "spreadsheet_operations", "create_presentation", "edit_presentation",
                            "read_presentation", "presentation_info", "read_presentation_style",
                            "presentation_operations"});
  // insert_or_assign is what lets an installed handler win: a plain insert would leave the
  // unavailable entry in place, since the name is already there. With ocr_pdf alone installed, the
  // result holds that handler and nineteen unavailable entries; with nothing installed the loop
  // does not run and all twenty stay unavailable. The entries are bound as const and copied, so
  // the shared map remains intact for the next call. A name outside the twenty would be added too,
  // though no definition describes it.
  for (const auto& [name, entry] : document_tool_handlers()) h.insert_or_assign(name, entry);
  // The definitions travel as a pointer and the handlers by value. The pointer stays good because
  // the table has static storage and is const; a table built inside this function would be gone on
  // return. The map is local and not used again, so it is moved into the Family and its entries
  // are not copied a second time.
  return Family{"documents", &kDocumentsDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families

namespace vexo::tools {

// Gives out the one map of installed handlers by mutable reference, so a change made through any
// caller is seen by all later ones. It is empty until install_document_handlers runs. The language
// guards the first construction against concurrent calls, but no lock covers later use: a write
// must not overlap a read or another write from a different thread.
HandlerMap& document_tool_handlers() {
  // A static inside the function is built on the first call, whichever source file that call comes
  // from. A map at namespace scope could still be unbuilt when the start-up code of another source
  // file reached for it, because the order of initialisation between source files is not fixed.
  static HandlerMap handlers;
  // The reference stays valid after the return because the map is static. A caller that wants a
  // private copy has to make one, as documents() does entry by entry.
  return handlers;
}

// Holds a start-up step for the document tools as a replaceable function. Using it takes two
// stages: calling the stored function creates the coroutine, and co_await on the result runs it,
// since a Boost.Asio awaitable does not start by itself. If the stored function is a lambda
// coroutine with captures, these live in the std::function and not in the coroutine frame, so the
// slot must not be reassigned while such a coroutine is still running.
std::function<boost::asio::awaitable<void>()>& document_tools_init() {
  // Starts out empty, and nothing in this file assigns it. Calling an empty std::function throws
  // std::bad_function_call, so a caller tests it first unless it knows that a step has been
  // stored.
  static std::function<boost::asio::awaitable<void>()> init;
  // Returned by mutable reference so that the same accessor serves both to store the step and to
  // fetch it. Copying the result into a local variable and assigning to that copy would leave the
  // slot as it was.
  return init;
}

// Merges the given handlers into the shared map and does not clear it first. If one call installs
// create_document and a later call installs create_document and ocr_pdf, the map ends with two
// entries, the later create_document among them. Names absent from the later call keep their
// earlier handler, so this function cannot withdraw a tool. The parameter is taken by value, which
// lets a caller hand over its map with std::move and keeps the loop from emptying a map that the
// caller still uses.
void install_document_handlers(HandlerMap handlers) {
  // The key of a map element is const, so the name is copied while the entry is moved out of the
  // parameter. The loop has to finish before the refresh that follows, so that the website family
  // finds the new entries in the shared map. An empty argument changes nothing in the map, but the
  // refresh still runs.
  for (auto& [name, entry] : handlers) document_tool_handlers().insert_or_assign(name, std::move(entry));
  // The website family's forwarders reach them, and are offered from now on.
  refresh_website_entries();
}

}  // namespace vexo::tools
