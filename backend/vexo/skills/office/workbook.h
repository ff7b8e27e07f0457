// New workbooks written by libxlsxwriter.
#pragma once

#include <xlsxwriter.h>

#include <filesystem>
#include <string>

namespace vexo::office {

struct WorkbookOptions {
  // The caller writes each sheet's rows top to bottom and never goes back to an earlier row:
  // each row is then written out as soon as the next begins, instead of every cell being kept
  // until the workbook is closed, and texts are written in their cells rather than gathered
  // into a shared table (Excel, LibreOffice, openpyxl and our readers read both alike).
  bool rows_in_order = false;
  // Where the writer keeps its temporary files; empty for the system's temporary folder.
  std::string scratch_dir;
};

// A workbook that will be written to `file` by workbook_close(); null when it cannot be made.
// Every part of a workbook we write is deflated at kWorkbookDeflateLevel.
lxw_workbook* new_workbook(const std::filesystem::path& file, const WorkbookOptions& options = {});

// The writer deflates at zlib's default level (6) and has no setting for it, and deflating was
// half of writing a large workbook. At 2, zlib's fast deflate, a sheet of 100,000 cells deflates
// in a quarter of the time into a part a sixth larger (4 took a third of the time for 6 % more;
// 1 no less time than 2 for a quarter more).
inline constexpr int kWorkbookDeflateLevel = 2;

}  // namespace vexo::office
