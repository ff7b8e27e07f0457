/*
 * Answers three spreadsheet tools: one builds a styled workbook from JSON sheets, one analyses a
 * file or converts it between CSV and XLSX, and one edits a workbook in place. Each handler checks
 * its arguments first, then does the file work in a job it awaits, and reports success and failure
 * alike as text. The jobs fill locals of the waiting handler by reference, so those are read only
 * after the await. Created and converted files are then registered as documents; an edited one is
 * not.
 */
#include "vexo/skills/sheet_handlers.h"

#include <spdlog/spdlog.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <boost/json.hpp>

#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/skills/office/package.h"
#include "vexo/skills/office/value_text.h"
#include "vexo/skills/office/workbook.h"
#include "vexo/skills/office/xlsx_edit.h"
#include "vexo/skills/output.h"
#include "vexo/skills/sheet_table.h"
#include "vexo/tools/text_files.h"
#include "vexo/utils/utf8.h"

namespace vexo::skills {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::text::ascii_lower;
using halvo::text::trimmed;
using tools::string_arg;

namespace {

using office::value_text;

// Empty, zero and false values do not count for a column's width.
bool counts_for_width(const json::value& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.as_string().empty();
  if (v.is_bool()) return v.as_bool();
  if (v.is_number()) return v.to_number<double>() != 0;
  return true;
}

// The JSON type picks the cell type. Text that begins with "=" becomes a formula, so "=A1+B1" is
// calculated and not shown as written. A null leaves a cell only when there is a format, which
// keeps a banded row coloured across its gaps. Arrays and objects are stored as their JSON text.
void write_value(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const json::value& v, lxw_format* fmt) {
  if (v.is_string()) {
    const std::string s(v.as_string());
    if (!s.empty() && s.front() == '=') worksheet_write_formula(ws, row, col, s.c_str(), fmt);
    else worksheet_write_string(ws, row, col, s.c_str(), fmt);
  } else if (v.is_bool()) {
    worksheet_write_boolean(ws, row, col, v.as_bool(), fmt);
  } else if (v.is_number()) {
    worksheet_write_number(ws, row, col, v.to_number<double>(), fmt);
  } else if (v.is_null()) {
    if (fmt) worksheet_write_blank(ws, row, col, fmt);
  } else {
    worksheet_write_string(ws, row, col, json::serialize(v).c_str(), fmt);
  }
}

// A sheet name Excel takes, made unique against `taken` ("Data" → "Data1", "Data2", …).
std::string sheet_name(lxw_workbook* book, std::string name, std::vector<std::string>& taken) {
  // Names are compared without regard to ASCII case, because Excel takes "Data" and "data" for the
  // same sheet.
  const auto used = [&](const std::string& n) {
    return std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return ascii_lower(t) == ascii_lower(n); });
  };
  if (used(name)) {
    // The number is put after the name as given, not after an earlier try: with "Data" and "Data1"
    // taken, a further "Data" becomes "Data2". The loop ends because `taken` is finite.
    for (int i = 1;; ++i) {
      if (!used(name + std::to_string(i))) {
        name += std::to_string(i);
        break;
      }
    }
  }
  // The checks come after the numbering, so they judge the final name: a name of 31 characters
  // that repeats grows to 32 and is refused. An empty name is never in `taken`, so it arrives here
  // unchanged.
  if (name.empty()) throw std::runtime_error("a sheet name cannot be empty");
  if (name.find_first_of("\\*?:/[]") != std::string::npos)
    throw std::runtime_error("invalid sheet name '" + name + "': it may not contain \\ * ? : / [ ]");
  if (utils::utf8_length(name) > 31) throw std::runtime_error("invalid sheet name '" + name + "': longer than 31 characters");
  if (name.front() == '\'' || name.back() == '\'')
    throw std::runtime_error("invalid sheet name '" + name + "': it may not begin or end with an apostrophe");
  // The library has the last word, for rules the checks above do not cover. Those run first
  // because their messages tell the caller what to change.
  if (workbook_validate_sheet_name(book, name.c_str()) != LXW_NO_ERROR)
    throw std::runtime_error("invalid sheet name '" + name + "'");
  taken.push_back(name);
  return name;
}

// Writes all sheets to `file` and throws std::runtime_error at the first bad definition or library
// error. Each sheet is filled from top to bottom, and its column widths are set once all its cells
// have been measured.
void write_workbook(const json::array& sheets, const fs::path& file) {
  // The loops below must keep to the order promised here: the header row first, then each data row
  // after the one before it, with no return to an earlier row.
  lxw_workbook* book = office::new_workbook(file, {.rows_in_order = true});
  if (!book) throw std::runtime_error("cannot create the workbook");
  // Closing also frees the workbook, so it must happen exactly once. This guard does it when an
  // exception leaves the function early; the normal path closes by hand to see the error code.
  struct Closer {
    lxw_workbook* b;
    bool closed = false;
    ~Closer() {
      if (!closed) workbook_close(b);
    }
  } closer{book};
  lxw_format* header = workbook_add_format(book);
  format_set_bold(header);
  format_set_font_size(header, 11);
  format_set_font_color(header, 0xFFFFFF);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, 0x4472C4);
  format_set_align(header, LXW_ALIGN_CENTER);
  lxw_format* band = workbook_add_format(book);
  format_set_pattern(band, LXW_PATTERN_SOLID);
  format_set_bg_color(band, 0xD9E2F3);
  std::vector<std::string> taken;
  for (std::size_t si = 0; si < sheets.size(); ++si) {
    if (!sheets[si].is_object()) throw std::runtime_error("sheet " + std::to_string(si + 1) + " is not an object");
    const auto& def = sheets[si].as_object();
    const std::string name = sheet_name(book, string_arg(def, "name", "Sheet"), taken);
    lxw_worksheet* ws = workbook_add_worksheet(book, name.c_str());
    if (!ws) throw std::runtime_error("cannot add sheet '" + name + "'");
    // The longest text met in each column, in characters. It grows as columns appear, since rows
    // may differ in length and headers may be absent.
    std::vector<std::size_t> widths;
    const auto widen = [&](std::size_t col, const json::value& v) {
      if (widths.size() <= col) widths.resize(col + 1, 0);
      if (counts_for_width(v)) widths[col] = std::max(widths[col], utils::utf8_length(value_text(v)));
    };
    lxw_row_t row = 0;
    if (const auto* h = def.if_contains("headers"); h && h->is_array()) {
      const auto& headers = h->as_array();
      for (std::size_t c = 0; c < headers.size(); ++c) {
        const std::string text = value_text(headers[c]);
        worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), text.c_str(), header);
        widen(c, headers[c]);
      }
      // Data starts under the header row. Without a "headers" array it starts in the very first
      // row; an empty array still leaves that row blank.
      row = 1;
    }
    if (const auto* rows = def.if_contains("rows"); rows && rows->is_array()) {
      std::size_t data_index = 0;
      for (const auto& r : rows->as_array()) {
        // Banding counts data rows, not sheet rows, so the first data row is plain and the second
        // coloured whether or not there is a header.
        lxw_format* fmt = data_index % 2 == 1 ? band : nullptr;
        if (r.is_array()) {
          const auto& cells = r.as_array();
          for (std::size_t c = 0; c < cells.size(); ++c) {
            write_value(ws, row, static_cast<lxw_col_t>(c), cells[c], fmt);
            widen(c, cells[c]);
          }
        } else {
          // A row that is not an array counts as a single cell in the first column.
          write_value(ws, row, 0, r, fmt);
          widen(0, r);
        }
        ++row;
        ++data_index;
      }
    }
    // Four characters of padding are added and the width is capped at 50: a longest text of 10
    // gives 14, one of 60 gives 50. A column with only uncounted values ends up 4 wide.
    for (std::size_t c = 0; c < widths.size(); ++c) {
      worksheet_set_column(ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                           static_cast<double>(std::min<std::size_t>(widths[c] + 4, 50)), nullptr);
    }
  }
  // Set before the call, because workbook_close frees the book even when it fails; the guard must
  // not close it again if the next line throws.
  closer.closed = true;
  // libxlsxwriter assembles the file on closing, so a full disk or an unwritable path may show up
  // only here.
  const lxw_error err = workbook_close(book);
  if (err != LXW_NO_ERROR) throw std::runtime_error(lxw_strerror(err));
}


// The row count leaves out the header, as Table::rows does.
std::string shape_text(const table::Table& t) {
  return std::to_string(t.rows) + " rows x " + std::to_string(t.columns.size()) + " columns";
}

}  // namespace

// Collects the sheets from "sheets" or "source_file", settles the output path, builds the workbook
// in a job and registers the result. Errors in the arguments are answered before any workbook is
// started.
boost::asio::awaitable<std::string> handle_create_spreadsheet(tools::ToolContext& ctx, const json::object& args) {
  const std::string title = trimmed(string_arg(args, "title"));
  if (title.empty()) co_return "Error: 'title' is required.";
  json::array sheets;
  if (const auto* v = args.if_contains("sheets"); v && v->is_array()) sheets = v->as_array();
  const std::string source_file = trimmed(string_arg(args, "source_file"));
  if (!source_file.empty()) {
    SourceArray source = read_source_array(source_file, "sheet");
    if (!source.error.empty()) co_return source.error;
    // A source file replaces sheets that were passed inline; the two are not merged.
    sheets = std::move(source.items);
  }
  if (sheets.empty()) co_return "Error: 'sheets' or 'source_file' is required.";
  const fs::path dir = documents_dir();
  const std::string filename = trimmed(string_arg(args, "filename"));
  // Without "filename" the title names the file in the documents folder. The result is only the
  // wanted path: the answer and the registration below use `built.path`, the one the build
  // returns.
  const fs::path wanted = filename.empty() ? dir / sanitize_filename(title, ".xlsx") : output_from_filename(filename, ".xlsx");
  if (auto refused = sandbox_refusal(deduplicate_filename(wanted))) co_return *refused;

  // The lambdas hold `sheets` and `wanted` by reference. Both live in this coroutine's frame,
  // which stays in place while it is suspended here.
  Built built = co_await build_off_loop(ctx, "Spreadsheet creation", [&](const tools::JobStop&) -> fs::path {
    return write_output(wanted, [&](const fs::path& tmp) { write_workbook(sheets, tmp); });
  });
  if (built.stopped) co_return "Error: Stopped before the spreadsheet was created";
  // An exception from write_workbook, such as a refused sheet name, is expected to arrive here as
  // the failure text.
  if (!built.failure.empty()) co_return "Error creating spreadsheet: " + built.failure;
  const std::string abs = fs::absolute(built.path).string();
  co_await register_document_in_db(built.path.stem().string(), abs, "xlsx");
  std::string names;
  for (const auto& s : sheets) {
    const std::string n = s.is_object() ? string_arg(s.as_object(), "name", "Sheet") : "Sheet";
    names += (names.empty() ? "" : ", ") + n;
  }
  co_return "Spreadsheet created: **" + built.path.filename().string() + "**\nSheets: " + names + "\nPath: `" + abs + "`";
}

// Checks the operation's name, then the path, and then splits: "analyze" only reads and returns a
// report, while the two conversions share one route that writes a new file.
boost::asio::awaitable<std::string> handle_spreadsheet_operations(tools::ToolContext& ctx, const json::object& args) {
  const std::string operation = ascii_lower(trimmed(string_arg(args, "operation")));
  if (operation.empty()) co_return "Error: 'operation' is required (analyze, csv_to_xlsx, xlsx_to_csv).";
  documents_dir();
  if (operation != "analyze" && operation != "csv_to_xlsx" && operation != "xlsx_to_csv")
    co_return "Error: unknown operation '" + operation + "'. Supported: analyze, csv_to_xlsx, xlsx_to_csv.";
  const std::string path = trimmed(string_arg(args, "path"));
  if (path.empty()) co_return "Error: 'path' is required.";
  const auto resolved = resolve_doc_path(path);
  if (!resolved) co_return "Error: file not found: " + path;
  if (auto refused = sandbox_refusal(*resolved)) co_return *refused;
  const fs::path src = *resolved;
  // The extension is kept as written for the conversion's error message, and in lower case for the
  // comparisons, so "DATA.CSV" is accepted.
  const std::string ext = src.extension().string();
  const std::string lower = ascii_lower(ext);
  // An empty or non-text "sheet" counts as not given, which leaves the choice of sheet to
  // read_sheet.
  std::optional<std::string> sheet;
  if (const auto* v = args.if_contains("sheet"); v && v->is_string() && !v->as_string().empty())
    sheet = std::string(v->as_string());

  if (operation == "analyze") {
    if (lower != ".xlsx" && lower != ".xls" && lower != ".csv" && lower != ".tsv")
      co_return "Error: unsupported format '" + lower + "'. Supported: xlsx, xls, csv, tsv.";
    // The job's exceptions are caught inside it and carried out in `failure`. That keeps three
    // endings apart: no report means stopped, a failure text means an error, and otherwise the
    // report is the answer.
    std::string failure;
    auto report = co_await tools::run_stoppable(ctx, [&](const tools::JobStop&) -> std::string {
      try {
        // The extension decides the reader. The sheet name matters only for workbooks; delimited
        // files have a single table.
        table::Table t = lower == ".csv"   ? table::read_delimited(src, ',')
                         : lower == ".tsv" ? table::read_delimited(src, '\t')
                                           : table::read_sheet(src, sheet);
        return table::analyze(std::move(t), src.filename().string());
      } catch (const std::exception& e) {
        failure = e.what();
        return {};
      }
    });
    if (!report) co_return "Error: Stopped before the spreadsheet was analysed";
    if (!failure.empty()) {
      spdlog::error("Spreadsheet analysis failed: {}", failure);
      co_return "Error analyzing spreadsheet: " + failure;
    }
    co_return *report;
  }

  const bool to_xlsx = operation == "csv_to_xlsx";
  if (to_xlsx && lower != ".csv" && lower != ".tsv") co_return "Error: expected .csv or .tsv file, got '" + ext + "'.";
  // The default name keeps the source's stem and swaps the extension: "sales.csv" becomes
  // "sales.xlsx".
  const fs::path wanted = output_path_arg(args, src.stem().string() + (to_xlsx ? ".xlsx" : ".csv"));
  if (auto refused = sandbox_refusal(deduplicate_filename(wanted))) co_return *refused;
  // Filled inside the job, where the table lives, so that the answer can state the size after the
  // table is gone.
  std::string shape;
  Built built = co_await build_off_loop(ctx, to_xlsx ? "CSV to XLSX conversion" : "XLSX to CSV conversion",
                                        [&](const tools::JobStop&) -> fs::path {
                                          const table::Table t = !to_xlsx          ? table::read_sheet(src, sheet)
                                                                 : lower == ".csv" ? table::read_delimited(src, ',')
                                                                                   : table::read_delimited(src, '\t');
                                          // Taken before the writing, while both directions still
                                          // share the same table.
                                          shape = shape_text(t);
                                          return write_output(wanted, [&](const fs::path& tmp) {
                                            if (to_xlsx) table::write_xlsx(t, tmp);
                                            else office::write_file_bytes(tmp, table::to_csv(t));
                                          });
                                        });
  if (built.stopped) co_return "Error: Stopped before the conversion ended";
  if (!built.failure.empty()) co_return "Error converting: " + built.failure;
  const std::string abs = fs::absolute(built.path).string();
  co_await register_document_in_db(built.path.stem().string(), abs, to_xlsx ? "xlsx" : "csv");
  co_return "Converted **" + built.path.filename().string() + "** to " + (to_xlsx ? "XLSX" : "CSV") + "\n" + shape +
      "\nPath: `" + abs + "`";
}

// Edits a workbook as one unit: open it, apply all operations in memory, then write the file once.
// An exception while opening, applying or saving ends the job early with its own message in
// `answer`.
boost::asio::awaitable<std::string> handle_edit_spreadsheet(tools::ToolContext& ctx, const json::object& args) {
  EditTarget target = edit_target(args, ".xlsx");
  if (!target.error.empty()) co_return target.error;
  const json::array& ops = target.ops;
  const std::optional<fs::path> resolved = target.file;

  std::string answer;
  auto outcome = co_await tools::run_stoppable(ctx, [&](const tools::JobStop&) -> std::string {
    // Optionals let both be built inside the first try block and used in the later ones. The
    // editor is constructed on the package, so it is declared second and destroyed first.
    std::optional<office::Package> pkg;
    std::optional<office::xlsx::Editor> editor;
    try {
      pkg.emplace(office::Package::open(*resolved));
      editor.emplace(*pkg);
    } catch (const std::exception& e) {
      answer = std::string("Error opening spreadsheet: ") + e.what();
      return {};
    }
    std::string summaries;
    try {
      // The operations run in their order in the array, so a later one works on what the earlier
      // ones left. finish() follows once, after the last, and must come before the package is
      // turned into bytes.
      summaries = apply_operations(ops, [&](const json::object& op) { return editor->apply(op); });
      editor->finish();
    } catch (const std::exception& e) {
      // The edit ends whole: nothing is saved.
      answer = std::string("Error: ") + e.what();
      return {};
    }
    try {
      // The first touch on the file on disk. By now each operation and finish() have succeeded, so
      // a failed operation leaves the workbook as it was.
      tools::write_replacing(*resolved, pkg->to_bytes());
    } catch (const std::exception& e) {
      answer = std::string("Error saving spreadsheet: ") + e.what();
      return {};
    }
    answer = "Spreadsheet edited: **" + resolved->filename().string() + "**\nOperations: " + summaries;
    return {};
  });
  // Only the presence of a value counts, as the job returns an empty string on all its paths; the
  // real text is in `answer`.
  if (!outcome) co_return "Error: Stopped before the spreadsheet was edited";
  co_return answer;
}

tools::HandlerMap sheet_handlers() {
  tools::HandlerMap map;
  map["create_spreadsheet"] = tools::HandlerEntry{handle_create_spreadsheet, true};
  map["spreadsheet_operations"] = tools::HandlerEntry{handle_spreadsheet_operations, true};
  map["edit_spreadsheet"] = tools::HandlerEntry{handle_edit_spreadsheet, true};
  return map;
}

}  // namespace vexo::skills
