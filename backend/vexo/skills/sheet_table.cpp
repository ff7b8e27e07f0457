/*
 * Reads a delimited file or a worksheet into a table of typed columns, and turns such a table into
 * a report, CSV text or an XLSX file. Delimited fields go from libcsv's callbacks into one reader
 * per column, which keeps numbers or booleans for as long as it can and falls back to text. When
 * that happens after real values, the file is parsed a second time for the lost texts. Column
 * types follow the rules of pandas, so a gap turns whole numbers into floats. The report consumes
 * its table, since it sorts the numbers in their own storage.
 */
#include "vexo/skills/sheet_table.h"

#include <csv.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vexo/skills/office/workbook.h"
#include "vexo/utils/utf8.h"

namespace vexo::skills::table {

namespace fs = std::filesystem;

// The names are those pandas gives its column types. The return after the switch covers a value
// outside the enumeration.
std::string type_name(Type t) {
  switch (t) {
    case Type::int64: return "int64";
    case Type::float64: return "float64";
    case Type::boolean: return "bool";
    case Type::datetime: return "datetime64[ns]";
    case Type::object: return "object";
  }
  return "object";
}

// Texts lie end to end in one string, and a row's text runs from the previous row's end to its
// own. For "ab", "" and "c" the bytes are "abc" with ends 2, 2, 3, so the last row is the piece
// from 2 to 3. The returned text is a view: it is valid only while the column is neither changed
// nor destroyed.
Value Column::at(std::size_t row) const {
  Value v;
  v.kind = kind(row);
  if (has_numbers_) v.number = numbers_[row];
  if (has_texts_) {
    const std::size_t start = row ? text_ends_[row - 1] : 0;
    v.text = std::string_view(texts_).substr(start, text_ends_[row] - start);
  }
  return v;
}

// Each array that has been started gets an entry for each row, or later rows would be read at the
// wrong index. An empty row holds a 0 and a text of no length; its kind tells it from a real zero.
void Column::push_empty() {
  kinds_.push_back(static_cast<std::uint8_t>(Kind::empty));
  if (has_numbers_) numbers_.push_back(0);
  if (has_texts_) text_ends_.push_back(texts_.size());
}

namespace {

// Starts an array of one entry a row beside the kinds, every row so far at `fill`.
template <class Array>
void start_array(bool& started, Array& array, std::size_t rows, std::size_t capacity, typename Array::value_type fill) {
  // Columns pay only for what they hold: an all-number column has no text ends, and a text column
  // no numbers. The capacity comes from the kinds, so a reserve made on the column also serves an
  // array begun later.
  if (started) return;
  array.reserve(capacity);
  array.assign(rows, fill);
  started = true;
}

}  // namespace

// The array must be started before the kind is pushed, because the number of kinds is taken as the
// number of earlier rows to fill.
void Column::push_number(Kind kind, double number) {
  start_array(has_numbers_, numbers_, kinds_.size(), kinds_.capacity(), 0.0);
  kinds_.push_back(static_cast<std::uint8_t>(kind));
  numbers_.push_back(number);
  if (has_texts_) text_ends_.push_back(texts_.size());
}

// Earlier rows get the end 0, which is right because no text has been stored before this point;
// they read as empty texts.
void Column::push_text(Kind kind, std::string_view text) {
  start_array(has_texts_, text_ends_, kinds_.size(), kinds_.capacity(), std::size_t{0});
  kinds_.push_back(static_cast<std::uint8_t>(kind));
  texts_.append(text);
  text_ends_.push_back(texts_.size());
  if (has_numbers_) numbers_.push_back(0);
}

// Moves the real numbers to the front of their own array, dropping empty rows and other kinds, and
// hands that array over without a copy. The write position can't pass the read position, so
// nothing is lost. Afterwards the column has no rows, though its name and type remain.
std::vector<double> Column::take_numbers() {
  std::vector<double> out;
  if (has_numbers_) {
    std::size_t w = 0;
    for (std::size_t r = 0; r < kinds_.size(); ++r) {
      const Kind k = kind(r);
      if (k == Kind::integer || k == Kind::number) numbers_[w++] = numbers_[r];
    }
    numbers_.resize(w);
    out = std::move(numbers_);
  }
  // Swapping with an empty temporary gives the memory back at once; clear() would keep the
  // capacity.
  std::vector<std::uint8_t>().swap(kinds_);
  std::vector<double>().swap(numbers_);
  std::string().swap(texts_);
  std::vector<std::size_t>().swap(text_ends_);
  has_numbers_ = has_texts_ = false;
  return out;
}

// Takes over bytes already laid out as at() expects. `ends` must not decrease and must stay within
// `bytes`. A field of no length becomes an empty row, so an empty text and a missing value are the
// same here. The type is left to the caller.
Column Column::of_texts(std::string name, std::string bytes, std::vector<std::size_t> ends) {
  Column c;
  c.name = std::move(name);
  c.kinds_.resize(ends.size());
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const bool empty = ends[i] == (i ? ends[i - 1] : 0);
    c.kinds_[i] = static_cast<std::uint8_t>(empty ? Kind::empty : Kind::text);
  }
  c.texts_ = std::move(bytes);
  c.text_ends_ = std::move(ends);
  c.has_texts_ = true;
  return c;
}

namespace {

// The fewest digits that read back as the same double. A whole value gets ".0" to show that it is
// a float: 3 gives "3.0", while "1e+20" already has an exponent and stays.
std::string shortest(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Shown in UTC. Rounding goes down, not towards zero, so half a second before 1970 gives
// 1969-12-31 23:59:59.
std::string date_text(double unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(std::floor(unix_seconds));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string whole_text(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", d);
  return buf;
}

// Accepts an optional sign and 1 to 18 digits, nothing else. Eighteen digits fit a long long
// without overflow; longer runs are refused here and get their chance in parse_float. A lone "-"
// is refused, and "007" reads as 7.
bool parse_int(std::string_view s, double& out) {
  if (s.empty()) return false;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size() || s.size() - i > 18) return false;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  long long v = 0;
  for (std::size_t k = i; k < s.size(); ++k) v = v * 10 + (s[k] - '0');
  out = static_cast<double>(s[0] == '-' ? -v : v);
  return true;
}

// std::from_chars takes no leading plus, so it is removed first. The whole field has to be used
// up: "1.5x" and " 1.5" are not numbers. "inf" and "nan" are, since from_chars accepts them.
bool parse_float(std::string_view s, double& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Gives 1 or 0 for the three spellings of each, and -1 for anything else. Digits are not booleans
// here.
int parse_bool(std::string_view s) {
  if (s == "True" || s == "TRUE" || s == "true") return 1;
  if (s == "False" || s == "FALSE" || s == "false") return 0;
  return -1;
}

// How a column's fields are being read.
enum class Reading { numbers, booleans, texts };

// One column's fields as read. While every field so far is a number (or empty), or True/False
// (or empty), only the values are kept, as they come. From the first other field on, the fields'
// bytes are kept one after another with where each ends; the texts of the values before it,
// when there were any, are read again from the file once it is parsed.
struct Fields {
  // Moves only forward, from numbers to booleans to texts, and a step may be skipped.
  Reading reading = Reading::numbers;
  Reading first_reading = Reading::numbers;  // of the rows before `texts_from`
  // `any` means a field that was not empty has been kept as a value; `missing` means an empty one
  // was seen. Together with `all_int` they decide the type in typed_column.
  bool all_int = true, any = false, missing = false;
  std::size_t texts_from = 0;  // the row of the first field read as text
  Column values;               // until then
  std::string bytes;
  std::vector<std::size_t> ends;  // of rows `texts_from` on

  void reserve(std::size_t bytes_at_most, std::size_t rows_at_most) {
    bytes.reserve(bytes_at_most);
    ends.reserve(rows_at_most);
    values.reserve(rows_at_most);
  }

  // Tries the field in the current reading and returns once it fits. A field that fits none
  // switches the column to texts and then falls through to the end, where it is stored as the
  // first text.
  void add(const char* s, std::size_t n) {
    if (reading != Reading::texts) {
      const std::string_view f(s, n);
      if (f.empty()) {
        missing = true;
        values.push_empty();
        return;
      }
      double d = 0;
      if (reading == Reading::numbers) {
        if (parse_int(f, d)) {
          any = true;
          values.push_number(Kind::integer, d);
          return;
        }
        if (parse_float(f, d)) {
          any = true;
          all_int = false;
          values.push_number(Kind::number, d);
          return;
        }
        // A column can turn boolean only while nothing but gaps came before. After a 1, the field
        // "True" makes the column text.
        if (!any) reading = Reading::booleans;  // only empty fields so far
      }
      if (reading == Reading::booleans) {
        if (const int b = parse_bool(f); b >= 0) {
          any = true;
          values.push_number(Kind::boolean, b);
          return;
        }
      }
      // Must be saved before `reading` changes: the second pass checks the earlier rows against
      // it.
      first_reading = reading;
      reading = Reading::texts;
      // The values so far are dropped, since their spelling is gone: "1.50" was kept as 1.5. For
      // the fields "1", "2", "x" this leaves `texts_from` at 2, bytes "x" and ends {1}, and the
      // second pass brings back "1" and "2". For "", "", "x" the ends become {0, 0, 1} and
      // `texts_from` goes back to 0.
      texts_from = values.size();
      values = Column();
      // Rows that were all empty need no second reading.
      if (!any) ends.assign(texts_from, 0), texts_from = 0;
    }
    bytes.append(s, n);
    ends.push_back(bytes.size());
  }

  // Whether a field reads as the rows before `texts_from` were read.
  bool reads_as_before(std::string_view f) const {
    // Checks the kind of the field, not its value. Empty fields pass in both readings because
    // add() took them in both.
    double d = 0;
    if (f.empty()) return true;
    if (first_reading == Reading::numbers) return parse_int(f, d) || parse_float(f, d);
    return parse_bool(f) >= 0;
  }

  // Puts the texts of the first `texts_from` rows in front.
  void prepend(const std::string& first_bytes, const std::vector<std::size_t>& first_ends) {
    // The later ends are shifted by the length of the new front part. First bytes "12" with ends
    // {1, 2} before "x" with ends {1} give "12x" with ends {1, 2, 3}. After that, index and row
    // number agree again.
    std::string joined;
    joined.reserve(first_bytes.size() + bytes.size());
    joined.append(first_bytes).append(bytes);
    std::vector<std::size_t> all;
    all.reserve(first_ends.size() + ends.size());
    all.insert(all.end(), first_ends.begin(), first_ends.end());
    for (const std::size_t e : ends) all.push_back(e + first_bytes.size());
    bytes = std::move(joined);
    ends = std::move(all);
    texts_from = 0;
  }

  // The index counts stored texts, so it equals the row only when `texts_from` is 0.
  std::string_view at(std::size_t i) const {
    const std::size_t start = i ? ends[i - 1] : 0;
    return {bytes.data() + start, ends[i] - start};
  }
};

// A column typed once read: numbers, then True/False, else texts.
Column typed_column(std::string name, Fields& fields, std::size_t rows) {
  // Needs fields whose early texts have been put back already. It empties `fields`, so a column
  // can be typed only once.
  Column col;
  Type type = Type::object;
  if (fields.reading == Reading::numbers) {
    // A gap counts as NaN, which only floats can hold: 1, 2 gives int64, but 1, empty, 2 gives
    // float64. A column of nothing but gaps is float64 too.
    type = !fields.any ? Type::float64 : fields.all_int && !fields.missing ? Type::int64 : Type::float64;
    col = std::move(fields.values);
  } else if (fields.reading == Reading::booleans) {
    // A boolean column has no room for a gap, so one with missing values falls back to object,
    // though its cells stay booleans.
    type = fields.missing ? Type::object : Type::boolean;
    col = std::move(fields.values);
  } else {
    bool all_bool = true, missing = false;
    for (std::size_t i = 0; i < rows && all_bool; ++i) {
      const std::string_view f = fields.at(i);
      if (f.empty()) missing = true;
      else if (parse_bool(f) < 0) all_bool = false;
    }
    if (all_bool) {
      type = missing ? Type::object : Type::boolean;
      col.reserve(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        const std::string_view f = fields.at(i);
        if (f.empty()) col.push_empty();
        else col.push_number(Kind::boolean, parse_bool(f));
      }
    } else {
      col = Column::of_texts(std::string(), std::move(fields.bytes), std::move(fields.ends));
    }
  }
  col.name = std::move(name);
  col.type = type;
  // Releases the reader's large buffers column by column, before the next one is converted.
  fields = Fields();
  return col;
}

// What a pass over a delimited file keeps between the parser's calls.
struct CsvPass {
  // Counts up with each field callback and goes back to 0 with each record callback, so it is both
  // the current column's index and, at the end of a record, its field count.
  std::size_t field = 0;  // fields of the record being read
  bool header_done = false;
  bool done = false;  // nothing more is wanted from the file
  std::string error;
};

// The first pass, which reads the whole file. `line` counts records with the header and serves the
// error message; `rows` counts data records only. `file_bytes` is used for reserving memory, so a
// wrong value does not change the result.
struct CsvState : CsvPass {
  std::vector<Fields> columns;  // after the header
  std::vector<std::string> header;
  std::size_t rows = 0;
  std::size_t line = 0;
  std::size_t file_bytes = 0;
};

// The second pass: the texts of the first rows of the columns that held numbers or booleans
// before their first text.
struct PrefixState : CsvPass {
  // Its Fields objects serve as plain stores for bytes and ends; add() is not called on them.
  std::map<std::size_t, Fields> wanted;  // by column; `texts_from` is how many rows
  std::size_t rows = 0;
  std::size_t most = 0;
};

// Stores the raw text of a field when its column is wanted and the row lies before that column's
// first text. Fields of the header and of other columns are only counted.
void on_prefix_field(void* s, std::size_t len, void* data) {
  // The pointer given to libcsv was made from a CsvPass pointer, so it has to go back through that
  // type before the step down to the derived one.
  auto* st = static_cast<PrefixState*>(static_cast<CsvPass*>(data));
  if (st->header_done) {
    if (auto it = st->wanted.find(st->field); it != st->wanted.end() && st->rows < it->second.texts_from) {
      it->second.bytes.append(s ? static_cast<const char*>(s) : "", s ? len : 0);
      it->second.ends.push_back(it->second.bytes.size());
    }
  }
  ++st->field;
}

void on_prefix_record(int, void* data) {
  auto* st = static_cast<PrefixState*>(static_cast<CsvPass*>(data));
  st->field = 0;
  // The header record is not a row. Once the longest wanted prefix is complete the pass is done,
  // but parse_file looks at that only between pieces; further callbacks from the same piece store
  // nothing, as their row is past each prefix.
  if (!st->header_done) st->header_done = true;
  else if (++st->rows >= st->most) st->done = true;
}

void on_field(void* s, std::size_t len, void* data) {
  auto* st = static_cast<CsvState*>(static_cast<CsvPass*>(data));
  const char* text = s ? static_cast<const char*>(s) : "";
  if (!s) len = 0;
  if (!st->header_done) {
    // Fields of the first record become the names. Later ones go to their column; those beyond the
    // last column are not stored but still counted, so on_record can report the record.
    st->header.emplace_back(text, len);
  } else if (st->error.empty() && st->field < st->columns.size()) {
    st->columns[st->field].add(text, len);
  }
  ++st->field;
}

void on_record(int, void* data) {
  auto* st = static_cast<CsvState*>(static_cast<CsvPass*>(data));
  ++st->line;
  const std::size_t fields = st->field;
  st->field = 0;
  // After an error the remaining callbacks of the piece change no rows, and parse_file throws when
  // the piece ends.
  if (!st->error.empty()) return;
  if (!st->header_done) {
    st->header_done = true;
    // The header alone fixes the number of columns.
    st->columns.resize(st->header.size());
    // No column holds more bytes than the file, and every row takes at least a byte a column:
    // reserved once (address space only, until written), the buffers never move as they fill.
    const std::size_t bytes = std::min<std::size_t>(st->file_bytes, std::size_t{1} << 30);
    for (auto& c : st->columns) c.reserve(bytes, bytes / std::max<std::size_t>(1, st->columns.size()) + 1);
    return;
  }
  if (fields > st->header.size()) {
    st->error = "Expected " + std::to_string(st->header.size()) + " fields in line " + std::to_string(st->line) +
                ", saw " + std::to_string(fields);
    return;
  }
  // A short record is filled up with empty fields, which keeps all columns at the same number of
  // rows.
  for (std::size_t i = fields; i < st->columns.size(); ++i) st->columns[i].add("", 0);
  ++st->rows;
}

// Tells libcsv that no character is a blank to trim; by default it strips spaces and tabs around
// unquoted fields.
int no_space(unsigned char) { return 0; }

// Unnamed and repeated names made as the data tools make them: "Unnamed: 2", "a.1".
void fix_names(std::vector<std::string>& names) {
  // Counts how often a name has come up: "a", "a", "a" becomes "a", "a.1", "a.2". The number in
  // "Unnamed: 2" is the column's position, counted from 0.
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) names[i] = "Unnamed: " + std::to_string(i);
    int& n = seen[names[i]];
    if (n > 0) names[i] += "." + std::to_string(n);
    ++n;
  }
}

// Characters, not bytes, so that names with accents still line up.
std::size_t width_of(const std::string& s) { return utils::utf8_length(s); }

std::string pad_left(const std::string& s, std::size_t w) {
  const std::size_t n = width_of(s);
  return n >= w ? s : std::string(w - n, ' ') + s;
}
std::string pad_right(const std::string& s, std::size_t w) {
  const std::size_t n = width_of(s);
  return n >= w ? s : s + std::string(w - n, ' ');
}

// A fixed-width table: the index column left-aligned, the others right-aligned, two blanks
// apart, headed by the column names.
std::string fixed_table(const std::vector<std::string>& names, const std::vector<std::string>& index,
                        const std::vector<std::vector<std::string>>& cells) {
  // Each row of `cells` must have one entry per name, and `index` one entry per row; neither is
  // checked. Widths are settled over all rows before any line is written.
  std::size_t index_w = 0;
  for (const auto& s : index) index_w = std::max(index_w, width_of(s));
  std::vector<std::size_t> w(names.size());
  for (std::size_t c = 0; c < names.size(); ++c) {
    w[c] = width_of(names[c]);
    for (const auto& row : cells) w[c] = std::max(w[c], width_of(row[c]));
  }
  std::string out = std::string(index_w, ' ');
  for (std::size_t c = 0; c < names.size(); ++c) out += "  " + pad_left(names[c], w[c]);
  for (std::size_t r = 0; r < cells.size(); ++r) {
    out += "\n" + pad_right(index[r], index_w);
    for (std::size_t c = 0; c < names.size(); ++c) out += "  " + pad_left(cells[r][c], w[c]);
  }
  return out;
}

std::string two_decimals(double d) {
  if (std::isnan(d)) return "NaN";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", d);
  return buf;
}

// Sorts numbers ascending by their bits (a radix sort: a column's numbers are many), -0 before
// +0 and NaN at the ends by its sign. The keys are kept in the numbers' own storage.
void sort_numbers(std::vector<double>& v) {
  // For short input the counting tables, six times 2048 entries, would cost more than a plain
  // sort.
  if (v.size() < 1024) {
    std::sort(v.begin(), v.end());
    return;
  }
  const auto get = [](const double& d) {
    std::uint64_t k;
    std::memcpy(&k, &d, sizeof k);
    return k;
  };
  const auto put = [](double& d, std::uint64_t k) { std::memcpy(&d, &k, sizeof k); };
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  constexpr int kBits = 11, kDigits = 6;  // 6 × 11 ≥ 64
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<std::size_t> counts(kDigits * kBuckets);
  // Turns each double into a key whose unsigned order is the numeric order. Positive numbers get
  // the top bit set, which puts them above the negatives; negative ones have all bits flipped,
  // because their larger magnitudes must come first.
  for (double& d : v) {
    std::uint64_t k = get(d);
    k = (k & kSign) ? ~k : k | kSign;
    put(d, k);
    // All six tables are filled in one go. That holds for the later passes too, because moving the
    // numbers does not change how often a digit occurs.
    for (int g = 0; g < kDigits; ++g) ++counts[g * kBuckets + ((k >> (g * kBits)) & (kBuckets - 1))];
  }
  std::vector<double> other(v.size());
  // Goes from the lowest digit to the highest. Each pass keeps the order of equal digits, so the
  // work of the earlier passes survives.
  for (int g = 0; g < kDigits; ++g) {
    std::size_t* c = counts.data() + g * kBuckets;
    // A digit that all keys share moves nothing.
    if (c[(get(v[0]) >> (g * kBits)) & (kBuckets - 1)] == v.size()) continue;
    // Turns the counts into starting positions: 2, 0, 3 becomes 0, 2, 2.
    std::size_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) sum += std::exchange(c[b], sum);
    for (const double& d : v) {
      const std::uint64_t k = get(d);
      put(other[c[(k >> (g * kBits)) & (kBuckets - 1)]++], k);
    }
    // `v` holds the newest order after each pass, also when some passes are skipped, so the last
    // loop can work on `v` alone.
    v.swap(other);
  }
  // Undoes the key: a set top bit now marks a number that was positive.
  for (double& d : v) {
    const std::uint64_t k = get(d);
    put(d, (k & kSign) ? k & ~kSign : ~k);
  }
}

// Interpolates between the two nearest values; `sorted` must be ascending. For 1, 2, 3, 4 and q =
// 0.25 the position is 0.75, which gives 1.75. The upper index is held at the last element, so q =
// 1 and a single value stay in range.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return NAN;
  const double pos = (static_cast<double>(sorted.size()) - 1) * q;
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b".
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// How often each value of the column occurs, in first-seen order, as shown by `text_of`;
// nothing past ten distinct values. Numbers and booleans are compared as their text would be
// (one text for every NaN), texts without copies.
std::vector<std::pair<std::string, std::size_t>> value_counts(const Column& col) {
  // An empty result means either no values at all or more than ten different ones; analyze()
  // leaves the column out in both cases.
  std::vector<std::pair<std::string, std::size_t>> counts;
  const bool numeric = col.type == Type::int64 || col.type == Type::float64 || col.type == Type::boolean;
  std::vector<std::uint64_t> numbers;  // the keys of numeric columns
  std::vector<std::string> texts;      // of the others
  for (std::size_t r = 0; r < col.size(); ++r) {
    const Value v = col.at(r);
    if (v.kind == Kind::empty) continue;
    std::size_t i = 0;
    if (numeric) {
      const double d = std::isnan(v.number) ? NAN : v.number;
      std::uint64_t key;
      std::memcpy(&key, &d, sizeof key);
      while (i < numbers.size() && numbers[i] != key) ++i;
      if (i == numbers.size()) numbers.push_back(key);
    } else if (v.kind == Kind::text) {
      while (i < texts.size() && texts[i] != v.text) ++i;
      if (i == texts.size()) texts.emplace_back(v.text);
    } else {
      // Other kinds in an object or date column are compared by their text, so in an object column
      // the whole number 1 and the text "1" are counted together.
      const std::string key = text_of(v, col.type);
      while (i < texts.size() && texts[i] != key) ++i;
      if (i == texts.size()) texts.push_back(key);
    }
    if (i == counts.size()) {
      // The eleventh different value ends the count, which also keeps the linear searches above
      // short on columns of many distinct values.
      if (counts.size() == 10) return {};
      counts.emplace_back(text_of(v, col.type), 0);
    }
    ++counts[i].second;
  }
  return counts;
}

}  // namespace

std::string text_of(const Value& c, Type column_type, const std::string& missing) {
  switch (c.kind) {
    case Kind::empty: return missing;
    // The column decides how a whole number looks: 3 is "3.0" in a float column and "3" elsewhere.
    // Integer cells do occur in float columns, when a gap or a fraction made the column float.
    case Kind::integer: return column_type == Type::float64 ? shortest(c.number) : whole_text(c.number);
    case Kind::number: return shortest(c.number);
    case Kind::boolean: return c.number != 0 ? "True" : "False";
    case Kind::date: return date_text(c.number);
    case Kind::text:
    case Kind::error: return std::string(c.text);
  }
  return missing;
}

namespace {

// One pass of libcsv over the file (a UTF-8 byte-order mark skipped), until its end or until
// the pass wants nothing more.
void parse_file(const fs::path& file, char delimiter, CsvPass& pass, void (*on_field_cb)(void*, std::size_t, void*),
                void (*on_record_cb)(int, void*)) {
  // Feeds the file to libcsv in pieces of 64 KiB. The parser keeps its state between calls, so a
  // field or record may run across two pieces. Throws if the file can't be opened or parsed, or if
  // a callback has left an error in `pass`.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.filename().string());
  csv_parser parser;
  if (csv_init(&parser, CSV_APPEND_NULL) != 0) throw std::runtime_error("cannot start the CSV parser");
  // Frees the parser's buffer on each way out, including the throws below.
  struct Free {
    csv_parser* p;
    ~Free() { csv_free(p); }
  } free_parser{&parser};
  csv_set_delim(&parser, static_cast<unsigned char>(delimiter));
  std::vector<char> buf(1 << 16);
  bool first = true;
  while (in && !pass.done) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::size_t n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    const char* data = buf.data();
    if (first && n >= 3 && static_cast<unsigned char>(data[0]) == 0xEF && static_cast<unsigned char>(data[1]) == 0xBB &&
        static_cast<unsigned char>(data[2]) == 0xBF) {
      data += 3;
      n -= 3;
    }
    first = false;
    // Blanks are field text, never trimmed; a piece without any is parsed without asking.
    const bool blanks = delimiter == '\t' || std::memchr(data, ' ', n) || std::memchr(data, '\t', n);
    csv_set_space_func(&parser, blanks ? no_space : nullptr);
    // csv_parse returns the number of bytes it handled, so less than `n` means it stopped at an
    // error.
    if (csv_parse(&parser, data, n, on_field_cb, on_record_cb, static_cast<void*>(&pass)) != n)
      throw std::runtime_error(std::string("CSV parse error: ") + csv_strerror(csv_error(&parser)));
    // The callbacks are called from C code, so they note an error in the pass and the exception is
    // raised here.
    if (!pass.error.empty()) throw std::runtime_error(pass.error);
  }
  // Delivers a last record that has no line break after it, which can itself set an error; hence
  // the second check. A pass that stopped early has all it needs and skips this.
  if (!pass.done) csv_fini(&parser, on_field_cb, on_record_cb, &pass);
  if (!pass.error.empty()) throw std::runtime_error(pass.error);
}

}  // namespace

// Parses the file once for all columns, then a second time only if some column met its first text
// after numbers or booleans. Names are fixed and types chosen at the end, when the rows are
// complete.
Table read_delimited(const fs::path& file, char delimiter) {
  CsvState state;
  std::error_code size_error;
  state.file_bytes = static_cast<std::size_t>(fs::file_size(file, size_error));
  // A size that can't be read only means that nothing much is reserved; the file is read all the
  // same.
  if (size_error) state.file_bytes = 0;
  parse_file(file, delimiter, state, on_field, on_record);
  // Not even one record was found, for instance in an empty file. A header without rows is fine
  // and gives a table of 0 rows.
  if (!state.header_done) throw std::runtime_error("No columns to parse from file");

  PrefixState again;
  for (std::size_t i = 0; i < state.columns.size(); ++i) {
    // Zero means there is nothing to fetch: the column held no text, began with one, or had only
    // gaps before it.
    if (!state.columns[i].texts_from) continue;
    again.wanted[i].texts_from = state.columns[i].texts_from;
    again.wanted[i].first_reading = state.columns[i].first_reading;
    // The second pass stops after the longest prefix: with first texts at rows 2 and 500 it needs
    // 500 rows, not the whole file.
    again.most = std::max(again.most, state.columns[i].texts_from);
  }
  if (!again.wanted.empty()) {
    parse_file(file, delimiter, again, on_prefix_field, on_prefix_record);
    for (auto& [i, first] : again.wanted) {
      // What was read as numbers or booleans the first time must read so again.
      bool same = first.ends.size() == first.texts_from;
      for (std::size_t r = 0; same && r < first.ends.size(); ++r) same = first.reads_as_before(first.at(r));
      // The two passes open the file separately, so its content may differ between them. Too few
      // rows, or a field that no longer reads as a number or boolean, would join texts that don't
      // belong together.
      if (!same) throw std::runtime_error("the file changed while it was read");
      state.columns[i].prepend(first.bytes, first.ends);
    }
  }

  fix_names(state.header);
  Table t;
  t.rows = state.rows;
  for (std::size_t i = 0; i < state.header.size(); ++i)
    t.columns.push_back(typed_column(state.header[i], state.columns[i], state.rows));
  return t;
}

// The first row gives the names and the rest the data. Each row is indexed up to the header's
// width, so the grid must be at least that wide throughout. An empty grid gives a table with no
// columns.
Table read_sheet(const fs::path& file, const std::optional<std::string>& sheet) {
  auto grid = tools::office::read_sheet(file, sheet);
  Table t;
  if (grid.rows.empty()) return t;
  std::vector<std::string> names;
  for (const auto& c : grid.rows.front()) names.push_back(text_of(Value{c.kind, c.number, c.text}, Type::object, ""));
  fix_names(names);
  t.rows = grid.rows.size() - 1;
  for (std::size_t ci = 0; ci < names.size(); ++ci) {
    Column col;
    col.name = names[ci];
    col.reserve(t.rows);
    // The "all" flags start true and are only cleared by a cell that is not empty, so for a column
    // of gaps they say nothing; `any` is tested first for that reason.
    bool all_int = true, all_num = true, all_bool = true, all_date = true, any = false, missing = false;
    for (std::size_t r = 0; r < t.rows; ++r) {
      Cell& c = grid.rows[r + 1][ci];
      // A whole number stored as a double reads as an integer, as the data tools read it.
      if (c.kind == Kind::number && std::floor(c.number) == c.number && std::fabs(c.number) < 1e15)
        c.kind = Kind::integer;
      if (c.kind == Kind::empty) {
        missing = true;
        col.push_empty();
      } else {
        any = true;
        all_int = all_int && c.kind == Kind::integer;
        all_num = all_num && (c.kind == Kind::integer || c.kind == Kind::number);
        all_bool = all_bool && c.kind == Kind::boolean;
        all_date = all_date && c.kind == Kind::date;
        if (c.kind == Kind::text || c.kind == Kind::error) col.push_text(c.kind, c.text);
        else col.push_number(c.kind, c.number);
      }
      // The text has been copied into the column, so the cell's own memory is freed at once; the
      // grid shrinks while the table grows.
      std::string().swap(c.text);
    }
    // The order matters: whole numbers are also numbers, so they are tested first. 1, empty, 2
    // gives float64; True with a gap gives object; dates stay datetime with or without gaps; 1
    // next to "x" gives object.
    if (!any) col.type = Type::float64;
    else if (all_int) col.type = missing ? Type::float64 : Type::int64;
    else if (all_num) col.type = Type::float64;
    else if (all_bool) col.type = missing ? Type::object : Type::boolean;
    else if (all_date) col.type = Type::datetime;
    else col.type = Type::object;
    t.columns.push_back(std::move(col));
  }
  return t;
}

// Takes the table by value because the statistics use it up. The sections are gathered in one
// order and joined in another: the ones that read cells are prepared first, and the statistics,
// though printed earlier, come last.
std::string analyze(Table t, const std::string& file_name) {
  std::string out = "**" + file_name + "** — Data Analysis\n\nShape: " + std::to_string(t.rows) + " rows x " +
                    std::to_string(t.columns.size()) + " columns\n\n**Columns:**\n";
  std::vector<std::size_t> present(t.columns.size());
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const auto& col = t.columns[i];
    for (std::size_t r = 0; r < col.size(); ++r) present[i] += col.kind(r) != Kind::empty;
    out += "- `" + col.name + "` (" + type_name(col.type) + ", " + std::to_string(present[i]) + "/" +
           std::to_string(t.rows) + " non-null)\n";
  }
  out += "\n";

  std::string missing_lines;
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const std::size_t missing = t.rows - present[i];
    // Also guards the division below: a table without rows has nothing missing, so the share is
    // not computed for 0 rows.
    if (missing == 0) continue;
    char pct[32];
    // The share of all rows: 1 gap in 3 rows gives 33.3.
    std::snprintf(pct, sizeof pct, "%.1f", 100.0 * static_cast<double>(missing) / static_cast<double>(t.rows));
    missing_lines += "- `" + t.columns[i].name + "`: " + std::to_string(missing) + " (" + pct + "%)\n";
  }

  std::string uniques = "**Unique Values (low-cardinality columns):**\n";
  for (const auto& col : t.columns) {
    auto counts = value_counts(col);
    if (counts.empty()) continue;
    // Most frequent first. The stable sort leaves values with equal counts in the order they first
    // appeared.
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    uniques += "- `" + col.name + "` (" + std::to_string(counts.size()) + " unique): ";
    // At most five values are listed, while the number in front tells how many there are.
    for (std::size_t i = 0; i < counts.size() && i < 5; ++i)
      uniques += (i ? ", " : "") + counts[i].first + ": " + std::to_string(counts[i].second);
    uniques += "\n";
  }

  std::vector<std::string> names, index;
  for (const auto& col : t.columns) names.push_back(col.name);
  std::vector<std::vector<std::string>> preview;
  for (std::size_t r = 0; r < t.rows && r < 5; ++r) {
    index.push_back(std::to_string(r));
    std::vector<std::string> row;
    for (const auto& col : t.columns) row.push_back(text_of(col.at(r), col.type));
    preview.push_back(std::move(row));
  }

  // The statistics last: they take each numeric column's numbers to sort them in place.
  std::vector<std::string> numeric_names;
  // One row for each statistic and one entry in it per numeric column, which is the shape
  // fixed_table expects.
  std::vector<std::vector<std::string>> stats(8);
  for (auto& col : t.columns) {
    if (col.type != Type::int64 && col.type != Type::float64) continue;
    numeric_names.push_back(col.name);
    // The column has no rows after this, so nothing below may read its cells; its name is still
    // there. Gaps are gone from `v`, which is why the count is that of the values present.
    std::vector<double> v = col.take_numbers();
    sort_numbers(v);
    const double n = static_cast<double>(v.size());
    const double mean = v.empty() ? NAN : std::accumulate(v.begin(), v.end(), 0.0) / n;
    double ss = 0;
    for (double x : v) ss += (x - mean) * (x - mean);
    // The sample deviation, divided by n - 1. For 1, 2, 3, 4 the mean is 2.5 and the squares add
    // up to 5, so the result is 1.29. A single value has none and shows as NaN.
    const double sd = v.size() > 1 ? std::sqrt(ss / (n - 1)) : NAN;
    // The order must match `stat_index` below. Minimum and maximum are simply the ends, as `v` is
    // sorted.
    const double values[8] = {n, mean, sd, v.empty() ? NAN : v.front(), quantile(v, 0.25), quantile(v, 0.5),
                              quantile(v, 0.75), v.empty() ? NAN : v.back()};
    for (int s = 0; s < 8; ++s) stats[s].push_back(two_decimals(values[s]));
  }
  if (!numeric_names.empty()) {
    const std::vector<std::string> stat_index = {"count", "mean", "std", "min", "25%", "50%", "75%", "max"};
    out += "**Numeric Statistics:**\n```\n" + fixed_table(numeric_names, stat_index, stats) + "\n```\n\n";
  }
  if (!missing_lines.empty()) out += "**Missing Values:**\n" + missing_lines + "\n";
  out += uniques;
  out += "\n**Preview (first 5 rows):**\n```\n" + fixed_table(names, index, preview) + "\n```";
  return out;
}

// Writes a header line and one line per row, each ended by a line feed. Gaps become empty fields,
// and the column's type shapes the numbers: 1, empty, 2 comes out as 1.0, nothing, 2.0.
std::string to_csv(const Table& t) {
  std::string out;
  for (std::size_t i = 0; i < t.columns.size(); ++i) out += (i ? "," : "") + csv_field(t.columns[i].name);
  out += "\n";
  for (std::size_t r = 0; r < t.rows; ++r) {
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      const auto& col = t.columns[i];
      if (i) out += ",";
      out += csv_field(text_of(col.at(r), col.type, ""));
    }
    out += "\n";
  }
  return out;
}

// Writes the table to one sheet with bold names in the first row. Cells keep their own kind, so
// numbers, booleans and dates arrive as such and not as text.
void write_xlsx(const Table& t, const fs::path& file) {
  lxw_workbook* book = office::new_workbook(file, {.rows_in_order = true});
  if (!book) throw std::runtime_error("cannot create the workbook");
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Sheet1");
  lxw_format* bold = workbook_add_format(book);
  format_set_bold(bold);
  // Excel stores a date as a plain number; without this format the cell would show the number.
  lxw_format* dated = workbook_add_format(book);
  format_set_num_format(dated, "yyyy-mm-dd hh:mm:ss");
  for (std::size_t c = 0; c < t.columns.size(); ++c)
    worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), t.columns[c].name.c_str(), bold);
  std::string text;
  // Goes row by row, not column by column, because the workbook was opened for rows in order.
  for (std::size_t r = 0; r < t.rows; ++r) {
    const auto row = static_cast<lxw_row_t>(r + 1);
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
      const auto col_index = static_cast<lxw_col_t>(c);
      const Value v = t.columns[c].at(r);
      switch (v.kind) {
        case Kind::integer:
        case Kind::number: worksheet_write_number(sheet, row, col_index, v.number, nullptr); break;
        case Kind::boolean: worksheet_write_boolean(sheet, row, col_index, v.number != 0, nullptr); break;
        case Kind::date:
          // Converts Unix seconds to Excel's day count, in which 1970-01-01 is day 25569. For
          // 86400 seconds this gives 25570, the day after.
          worksheet_write_number(sheet, row, col_index, v.number / 86400.0 + 25569.0, dated);
          break;
        case Kind::text:
        case Kind::error:
          // The cell's text is a view into a longer string with no terminator of its own, so it is
          // copied before c_str() is used. The one buffer is reused for all cells.
          text.assign(v.text);
          worksheet_write_string(sheet, row, col_index, text.c_str(), nullptr);
          break;
        case Kind::empty: break;
      }
    }
  }
  // Completes and frees the workbook, so `book` must not be used after this; errors in writing the
  // file are reported by this call.
  const lxw_error err = workbook_close(book);
  if (err != LXW_NO_ERROR) throw std::runtime_error(lxw_strerror(err));
}

}  // namespace vexo::skills::table
