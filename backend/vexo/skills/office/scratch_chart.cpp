/*
 * Draws one chart with libxlsxwriter in a throwaway workbook and hands back its chart XML, its
 * drawing XML and the workbook's bytes. make() fills the sheets first, then adds the chart and its
 * series, places it on the first sheet and closes the book, because the package is put together at
 * closing. The parts are read out of the finished file while the scratch folder still stands.
 * Callers build the series' ranges with reference(), so that these name the cells they put in the
 * sheets.
 */
#include "vexo/skills/office/scratch_chart.h"

#include <stdlib.h>
#include <unistd.h>

#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "vexo/skills/office/package.h"
#include "vexo/skills/office/workbook.h"

namespace vexo::office::chart {

namespace fs = std::filesystem;

namespace {

// Base 26 without a zero digit, so one is taken off before each division. Column 27 starts with c
// = 28: 27 % 26 = 1 gives B, then c = 27 / 26 = 1 gives A, so the result is AB.
std::string column_letters(int col) {
  std::string s;
  for (int c = col + 1; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
  return s;
}

// A private folder that is removed with everything in it. The writer makes a temporary file
// for every part of the workbook and the workbook file itself, a deck makes a workbook for each
// of its charts, and all of them are gone a moment later: they are kept in memory (/dev/shm)
// where that can be written, else in the temporary folder. On a disk file system creating and
// removing those files took about a third of a deck's time.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::error_code ec;
    // With an error code, temp_directory_path returns an empty path on failure instead of
    // throwing, and the loop skips it.
    for (const fs::path& base : {fs::path("/dev/shm"), fs::temp_directory_path(ec)}) {
      if (base.empty()) continue;
      std::string pattern = (base / "halvo-chart-XXXXXX").string();
      // mkdtemp writes the folder's final name into pattern itself, so a writable string is
      // needed; when it fails, the next base is tried.
      if (::mkdtemp(pattern.data())) {
        path = pattern;
        return;
      }
    }
    throw std::runtime_error("cannot make a scratch folder for the chart");
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

std::string reference(const std::string& sheet, int row1, int col1, int row2, int col2) {
  std::string quoted = "'";
  // An apostrophe within the quoted name is doubled: It's becomes 'It''s'.
  for (char c : sheet) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  quoted += "'";
  if (row1 == row2 && col1 == col2) return "=" + quoted + "!$" + column_letters(col1) + "$" + std::to_string(row1 + 1);
  return "=" + quoted + "!$" + column_letters(col1) + "$" + std::to_string(row1 + 1) + ":$" + column_letters(col2) + "$" +
         std::to_string(row2 + 1);
}

Parts make(const Request& req) {
  if (req.sheets.empty()) throw std::runtime_error("a chart needs a sheet");
  if (req.series.empty()) throw std::runtime_error("a chart needs at least one data series");
  ScratchDir dir;
  const fs::path file = dir.path / "chart.xlsx";
  // rows_in_order stays off: the writer fills the chart's caches from cells it still holds in
  // memory when the book is closed.
  lxw_workbook* book = new_workbook(file, {.scratch_dir = dir.path.string()});
  if (!book) throw std::runtime_error("cannot make the chart's workbook");
  std::vector<lxw_worksheet*> sheets;
  for (const auto& s : req.sheets) {
    lxw_worksheet* ws = workbook_add_worksheet(book, s.name.c_str());
    if (!ws) {
      // Closing is also what frees the book, so this way out closes it before throwing.
      workbook_close(book);
      throw std::runtime_error("cannot name a chart sheet '" + s.name + "'");
    }
    for (const auto& c : s.cells) {
      if (c.is_text) worksheet_write_string(ws, static_cast<lxw_row_t>(c.row), static_cast<lxw_col_t>(c.col), c.text.c_str(), nullptr);
      else worksheet_write_number(ws, static_cast<lxw_row_t>(c.row), static_cast<lxw_col_t>(c.col), c.number, nullptr);
    }
    sheets.push_back(ws);
  }
  lxw_chart* chart = workbook_add_chart(book, req.type);
  if (!chart) {
    workbook_close(book);
    throw std::runtime_error("cannot make a chart of that kind");
  }
  for (const auto& s : req.series) {
    lxw_chart_series* series =
        chart_add_series(chart, s.categories.empty() ? nullptr : s.categories.c_str(), s.values.c_str());
    if (!series) {
      workbook_close(book);
      throw std::runtime_error("cannot add the series " + s.values);
    }
    if (!s.name.empty()) chart_series_set_name(series, s.name.c_str());
    if (req.no_markers) chart_series_set_marker_type(series, LXW_CHART_MARKER_NONE);
  }
  if (!req.title.empty()) chart_title_set_name(chart, req.title.c_str());
  if (!req.legend) chart_legend_set_position(chart, LXW_CHART_LEGEND_NONE);
  if (req.style > 0) chart_set_style(chart, static_cast<uint8_t>(req.style));
  lxw_chart_options place{};
  place.x_scale = req.x_scale;
  place.y_scale = req.y_scale;
  place.object_position = LXW_OBJECT_MOVE_AND_SIZE;
  if (worksheet_insert_chart_opt(sheets.front(), static_cast<lxw_row_t>(req.anchor_row),
                                 static_cast<lxw_col_t>(req.anchor_col), chart, &place) != LXW_NO_ERROR) {
    workbook_close(book);
    throw std::runtime_error("cannot place the chart");
  }
  // The package is assembled here, so errors in writing it show up at this call and not at the
  // ones above.
  if (const lxw_error err = workbook_close(book); err != LXW_NO_ERROR) throw std::runtime_error(lxw_strerror(err));
  Archive zip(file);
  if (!zip.has("xl/charts/chart1.xml") || !zip.has("xl/drawings/drawing1.xml"))
    throw std::runtime_error("the chart writer made no chart");
  Parts out{zip.read("xl/charts/chart1.xml"), zip.read("xl/drawings/drawing1.xml"), {}};
  std::ifstream in(file, std::ios::binary);
  out.workbook.assign(std::istreambuf_iterator<char>(in), {});
  return out;
}

}  // namespace vexo::office::chart
