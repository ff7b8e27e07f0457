// A table of named, typed columns, read from CSV or TSV (RFC 4180, through libcsv) or from one
// workbook sheet (the typed sheet reader), with the analysis report, and written back as CSV
// or as a one-sheet workbook. Errors are std::runtime_error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vexo/tools/office_reader.h"

namespace vexo::skills::table {

using Cell = tools::office::CellValue;

// The type names data people know.
enum class Type { int64, float64, boolean, datetime, object };
std::string type_name(Type t);

struct Column {
  std::string name;
  Type type = Type::object;
  std::vector<Cell> cells;  // one per row; Kind::empty is missing
};

struct Table {
  std::vector<Column> columns;
  std::size_t rows = 0;
};

// A delimited text file: the first record names the columns; a UTF-8 byte-order mark is
// skipped; only empty fields are missing; numbers and True/False are recognised, dates never.
Table read_delimited(const std::filesystem::path& file, char delimiter);
// One sheet (first row the names), by the workbook reader.
Table read_sheet(const std::filesystem::path& file, const std::optional<std::string>& sheet);

// A value's text form: integers as written, other numbers in their shortest round-trip form
// (a whole one with ".0"), True/False, dates "YYYY-MM-DD HH:MM:SS"; missing is `missing`.
std::string text_of(const Cell& c, Type column_type, const std::string& missing = "NaN");

// The Markdown report of the analysis, headed by `file_name`.
std::string analyze(const Table& t, const std::string& file_name);

// RFC 4180 text with LF line ends: the names, then the rows; missing values empty.
std::string to_csv(const Table& t);
// A workbook of one sheet: bold names, then the rows; texts are written as texts, never as
// formulas.
void write_xlsx(const Table& t, const std::filesystem::path& file);

}  // namespace vexo::skills::table
