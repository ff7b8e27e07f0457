// Chart parts made by libxlsxwriter: a scratch workbook holds the values that the chart's
// ranges name (so that the chart's caches are filled), the chart is drawn on it, and its
// chart part, drawing part and the workbook itself are handed back to be moved into another
// package (a workbook being edited, a deck that embeds the data workbook).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::office::chart {

struct Cell {
  int row = 0;  // 0-based
  int col = 0;
  bool is_text = false;
  std::string text;
  double number = 0;
};

struct Sheet {
  std::string name;
  std::vector<Cell> cells;
};

struct Series {
  std::string name;        // a literal name, or a reference such as ='Data'!$B$1
  std::string categories;  // a reference, or empty
  std::string values;      // a reference
};

struct Request {
  std::uint8_t type = 0;  // LXW_CHART_*
  bool no_markers = false;
  bool legend = true;
  std::string title;
  int style = 0;  // 0: the writer's default
  std::vector<Sheet> sheets;  // the first is the one the chart is drawn on
  std::vector<Series> series;
  int anchor_row = 0;  // 0-based cell of the top-left corner
  int anchor_col = 0;
  double x_scale = 1, y_scale = 1;
};

struct Parts {
  std::string chart_xml;    // xl/charts/chart1.xml of the scratch workbook
  std::string drawing_xml;  // xl/drawings/drawing1.xml: one anchor of the chart
  std::string workbook;     // the scratch workbook's bytes
};

// std::runtime_error when the writer refuses the request.
Parts make(const Request& request);

// "='Sheet name'!$A$1:$B$3" for 0-based rows and columns.
std::string reference(const std::string& sheet, int row1, int col1, int row2, int col2);

}  // namespace vexo::office::chart
