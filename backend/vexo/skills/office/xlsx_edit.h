// The in-place editor of XLSX workbooks: operations change the sheet, workbook, styles and
// shared-string trees of the package and nothing else, so what the editor does not model
// (charts, pictures, pivot tables, macros, validations, defined names) passes untouched.
// New fonts, fills, number formats and cell formats are appended once and reused when
// identical; texts go into the shared-string table; a formula is stored without a cached
// value and the workbook asks to be computed on open. Formula texts are never rewritten.
#pragma once

#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "vexo/skills/office/package.h"

namespace vexo::office::xlsx {

class Editor {
 public:
  // std::runtime_error when the package is not a workbook.
  explicit Editor(Package& package);
  ~Editor();
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  // Applies one operation and gives its summary ("set_cell: B2=5"). An operation that fails
  // on its input (a malformed cell or range, a bad colour, unmerging a range that is not
  // merged, a sort key outside the range or of mixed kinds) throws std::runtime_error: the
  // caller then saves nothing.
  std::string apply(const boost::json::object& op);

  // Brings the changed parts up to date (sheet dimensions, the shared-string count); call
  // once before the package is saved.
  void finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::office::xlsx
