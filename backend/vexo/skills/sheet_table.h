// A table of named, typed columns, read from CSV or TSV (RFC 4180, through libcsv) or from one
// workbook sheet (the typed sheet reader), with the analysis report, and written back as CSV
// or as a one-sheet workbook. Errors are std::runtime_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/tools/office_reader.h"

namespace vexo::skills::table {

using Cell = tools::office::CellValue;
using Kind = Cell::Kind;

// The type names data people know.
enum class Type { int64, float64, boolean, datetime, object };
std::string type_name(Type t);

// One value of a column; its text is a view into the column.
struct Value {
  Kind kind = Kind::empty;
  double number = 0;  // integer, number, date; boolean 0 or 1
  std::string_view text;  // text, error
};

// A column's values, held compactly: a kind for each row, the numbers in one array and the
// texts' bytes in one buffer (each array only once a row needs it).
class Column {
 public:
  std::string name;
  Type type = Type::object;

  std::size_t size() const { return kinds_.size(); }
  Value at(std::size_t row) const;
  Kind kind(std::size_t row) const { return static_cast<Kind>(kinds_[row]); }
  double number(std::size_t row) const { return has_numbers_ ? numbers_[row] : 0; }

  void reserve(std::size_t rows) { kinds_.reserve(rows); }
  void push_empty();
  void push_number(Kind kind, double number);
  void push_text(Kind kind, std::string_view text);
  // The numbers of the rows holding one (integer or number), in row order, taken out: the
  // column is left without rows.
  std::vector<double> take_numbers();
  // A column of texts from their bytes, one after another, and where each ends; an empty one
  // is missing.
  static Column of_texts(std::string name, std::string bytes, std::vector<std::size_t> ends);

 private:
  std::vector<std::uint8_t> kinds_;
  bool has_numbers_ = false;
  bool has_texts_ = false;
  std::vector<double> numbers_;         // one per row once a row holds a number
  std::string texts_;
  std::vector<std::size_t> text_ends_;  // one per row once a row holds a text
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
std::string text_of(const Value& v, Type column_type, const std::string& missing = "NaN");

// The Markdown report of the analysis, headed by `file_name`; the table is used up.
std::string analyze(Table t, const std::string& file_name);

// RFC 4180 text with LF line ends: the names, then the rows; missing values empty.
std::string to_csv(const Table& t);
// A workbook of one sheet: bold names, then the rows; texts are written as texts, never as
// formulas.
void write_xlsx(const Table& t, const std::filesystem::path& file);

}  // namespace vexo::skills::table
