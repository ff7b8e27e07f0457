/*
 * Drives the spreadsheet tools end to end: a call goes in as JSON arguments, and its answer text
 * is compared with what a user would read. What a call wrote is then opened by openpyxl or pandas
 * in a Python process, so the expected cells, types and statistics come from a second
 * implementation. Input files are first put in the documents folder, which the helpers and the
 * scripts share. Steps in a test build on earlier ones: a file written or converted near the top
 * is often read again further down, so their order matters.
 */
#include <fstream>
#include <regex>

#include "testing/temp_dir.h"
#include "vexo/skills/test_support.h"

namespace vexo::skills {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SheetToolsTest : public DocumentsTest {
 protected:
  // The script starts with `d` set to the documents folder with its trailing slash, so it can
  // write `d + 'name'`. A failing script is reported with its text but does not stop the test; the
  // caller still gets whatever was printed.
  std::string py(const std::string& script) {
    const Ran r = python("import openpyxl, pandas as pd, json\nd = '" + docs().string() + "/'\n" + script);
    EXPECT_EQ(r.code, 0) << script;
    return r.out;
  }
  // Binary, so that line ends are compared byte for byte.
  static std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Makes the folder first, since a test may write before any tool has run. Binary mode keeps the
  // "\r\n" of a test file, and the temporary stream closes at the end of the statement, so the
  // text is on disk before a tool reads it.
  void write(const std::string& name, const std::string& text) {
    fs::create_directories(docs());
    std::ofstream(docs() / name, std::ios::binary) << text;
  }
  // `extra` holds further arguments such as `sheet` or `output_path`; `operation` and `path` are
  // set last and win over entries of the same name.
  std::string ops(const std::string& operation, const std::string& file, boost::json::object extra = {}) {
    extra["operation"] = operation;
    extra["path"] = (docs() / file).string();
    return call("spreadsheet_operations", std::move(extra));
  }
};

TEST_F(SheetToolsTest, CreatedWorkbookHasStyledHeadersBandsAndFittedColumns) {
  // Longer than the widest column allowed, to reach the cap on fitted widths.
  const std::string long_text(60, 'x');
  const std::string out = call("create_spreadsheet", boost::json::parse(R"J({"title":"Q3 Stock","sheets":[
      {"name":"Stock","headers":["Qty","Name","Sum"],"rows":[[1,"a",0],[20,")J" + long_text + R"J(",false],[3.5,null,"=SUM(A2:A4)"]]},
      {"name":"Empty","rows":[[1],[2],[3]]}]})J").as_object());
  EXPECT_EQ(out, "Spreadsheet created: **Q3_Stock.xlsx**\nSheets: Stock, Empty\nPath: `" + (docs() / "Q3_Stock.xlsx").string() + "`");
  // Bands count data rows, not sheet rows: the second data row is filled, which is row 3 under
  // headers but row 2 in the sheet without them. The widths agree with the longest text plus 4,
  // capped at 50: "Qty" gives 3 + 4 = 7, "=SUM(A2:A4)" gives 11 + 4 = 15, and 60 x's stop at 50.
  // `int` drops the stored padding.
  EXPECT_EQ(py("wb = openpyxl.load_workbook(d + 'Q3_Stock.xlsx'); ws = wb['Stock']; a = ws['A1']\n"
               "print(wb.sheetnames, a.font.b, a.font.sz, a.font.color.rgb, a.fill.fill_type, a.fill.fgColor.rgb, a.alignment.horizontal)\n"
               "print([ws.cell(r, 1).fill.fgColor.rgb[-6:] if ws.cell(r, 1).fill.fill_type else None for r in (2, 3, 4)])\n"
               "print([int(ws.column_dimensions[c].width) for c in 'ABC'], ws['C4'].data_type, ws['C4'].value, ws['A4'].value)\n"
               "e = wb['Empty']; print([e.cell(r, 1).fill.fill_type for r in (1, 2, 3)])\n"),
            "['Stock', 'Empty'] True 11.0 FFFFFFFF solid FF4472C4 center\n"
            "[None, 'D9E2F3', None]\n"
            "[7, 50, 15] f =SUM(A2:A4) 3.5\n"
            "[None, 'solid', None]\n");
  // Widths are stored as Excel stores a width typed in: with its 0.71 of padding.
  EXPECT_EQ(py("print(openpyxl.load_workbook(d + 'Q3_Stock.xlsx')['Stock'].column_dimensions['A'].width)\n"), "7.7109375\n");
  // The blank in the title has become an underscore here too, and the extension stands apart.
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"Q3_Stock", "xlsx"}}));

  EXPECT_THAT(call("create_spreadsheet", R"({"title":"T","sheets":[{"name":"Data","rows":[]},{"name":"data","rows":[]},{"name":"Data","rows":[]}]})"),
              HasSubstr("Sheets: Data, data, Data\n"));
  // Excel holds sheet names that differ only in case to be the same, so the later two get a number
  // in the workbook, while the answer above lists them as asked for.
  EXPECT_EQ(py("print(openpyxl.load_workbook(d + 'T.xlsx').sheetnames)\n"), "['Data', 'data1', 'Data2']\n");

  // A title of blanks counts as missing.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"title":" ","sheets":[{"rows":[]}]})", "Error: 'title' is required."},
      {R"({"title":"x"})", "Error: 'sheets' or 'source_file' is required."},
  };
  for (const auto& [args, answer] : refusals) EXPECT_EQ(call("create_spreadsheet", args), answer) << args;
  // Excel forbids "/" and "?" in a sheet name and allows at most 31 characters, hence the 32 n's.
  for (const std::string& bad : std::vector<std::string>{"a/b", "q?", std::string(32, 'n')}) {
    EXPECT_THAT(call("create_spreadsheet", boost::json::object{{"title", "bad"}, {"sheets", boost::json::array{boost::json::object{{"name", bad}}}}}),
                StartsWith("Error creating spreadsheet: ")) << bad;
  }
  // A refused sheet name must not leave a half-made workbook behind.
  EXPECT_FALSE(fs::exists(docs() / "bad.xlsx"));

  // Three sources: valid JSON that is not an array, an array never closed, and a good array with
  // blanks around it.
  write("obj.json", R"({"name":"x"})");
  write("broken.json", "[{");
  write("good.json", R"( [{"name":"From file","rows":[["v"]]}] )");
  const std::string none = (docs() / "none.json").string();
  EXPECT_EQ(call("create_spreadsheet", boost::json::object{{"title", "j"}, {"source_file", none}}),
            "Error: source_file not found: " + none);
  EXPECT_EQ(call("create_spreadsheet", boost::json::object{{"title", "j"}, {"source_file", (docs() / "obj.json").string()}}),
            "Error: source_file must contain a JSON array of sheet objects.");
  EXPECT_THAT(call("create_spreadsheet", boost::json::object{{"title", "j"}, {"source_file", (docs() / "broken.json").string()}}),
              StartsWith("Error: source_file is not valid JSON: "));
  // `filename` wins over `title` for the file's name.
  EXPECT_THAT(call("create_spreadsheet", boost::json::object{{"title", "j"}, {"filename", "own"}, {"source_file", (docs() / "good.json").string()}}),
              StartsWith("Spreadsheet created: **own.xlsx**\nSheets: From file\n"));
}

// A large sheet is streamed row by row, its texts kept in their cells; every part is deflated
// at our level, not the writer's own.
TEST_F(SheetToolsTest, LargeWorkbookKeepsItsTextsAndIsDeflatedAtOurLevel) {
  boost::json::array rows;
  for (int i = 0; i < 3000; ++i) rows.push_back(boost::json::array{i, "name " + std::to_string(i), i * 1.5, i % 2 == 0});
  // Leading and trailing blanks, a line break and a tab are easily lost in XML, and null has to
  // stay an empty cell. With the header and 3000 rows before it, this is sheet row 3002.
  rows.push_back(boost::json::array{" lead", "a\nb", "tab\tend ", nullptr});
  write("big.json", boost::json::serialize(boost::json::array{boost::json::object{{"name", "Big"}, {"headers", {"n", "t", "x", "b"}}, {"rows", rows}}}));
  ASSERT_THAT(call("create_spreadsheet", boost::json::object{{"title", "big"}, {"source_file", (docs() / "big.json").string()}}),
              StartsWith("Spreadsheet created: **big.xlsx**"));
  // `size` deflates the sheet's XML again as a raw stream (-15: no zlib header) and compares
  // lengths, so level 2 must give exactly the stored size. The last check shows that level 6,
  // zlib's default, gives another size; without it the comparison could pass at either level.
  EXPECT_EQ(py("ws = openpyxl.load_workbook(d + 'big.xlsx')['Big']\n"
               "print(ws.max_row, ws['B2'].value, ws['C3'].value, ws['D2'].value, ws['A1'].font.b, ws['A3'].fill.fgColor.rgb)\n"
               "print([ws.cell(3002, c).value for c in range(1, 5)])\n"
               "import zipfile, zlib\nz = zipfile.ZipFile(d + 'big.xlsx'); info = z.getinfo('xl/worksheets/sheet1.xml')\n"
               "def size(level):\n    c = zlib.compressobj(level, zlib.DEFLATED, -15); return len(c.compress(z.read(info.filename)) + c.flush())\n"
               "print(info.compress_type == zipfile.ZIP_DEFLATED, info.compress_size == size(2), size(2) != size(6))\n"),
            "3002 name 0 1.5 True True FFD9E2F3\n"
            "[' lead', 'a\\nb', 'tab\\tend ', None]\n"
            "True True True\n");
}

TEST_F(SheetToolsTest, AnalysisReportMatchesTheDataTools) {
  // Starts with a UTF-8 byte-order mark, which must not end up in the name of column `n`.
  std::string csv = "\xEF\xBB\xBFn,x,c\n";
  for (int i = 0; i < 120; ++i) {
    // `x` is empty for i = 3, 13, ... 113, which is 12 of 120 rows or 10.0%. "abaca" has three a's
    // in five letters, so `c` holds 72 a's and 24 each of b and c.
    csv += std::to_string(i * 7 % 31) + "," + (i % 10 == 3 ? "" : std::to_string(i * 0.37)) + "," +
           std::string(1, "abaca"[i % 5]) + "\n";
  }
  write("t.csv", csv);
  const std::string report = ops("analyze", "t.csv");
  EXPECT_THAT(report, StartsWith("**t.csv** — Data Analysis\n\nShape: 120 rows x 3 columns\n\n**Columns:**\n"
                                 "- `n` (int64, 120/120 non-null)\n- `x` (float64, 108/120 non-null)\n"
                                 "- `c` (object, 120/120 non-null)\n\n**Numeric Statistics:**\n```\n"));
  EXPECT_THAT(report, HasSubstr("**Missing Values:**\n- `x`: 12 (10.0%)\n\n"));
  EXPECT_THAT(report, HasSubstr("**Unique Values (low-cardinality columns):**\n- `c` (3 unique): a: 72, b: 24, c: 24\n\n"));
  // Every statistic equals the data tools' own at two decimals.
  // (compared word by word: the report sets its columns two blanks apart)
  const std::string expected = py("df = pd.read_csv(d + 't.csv'); s = df.describe()\n"
                                  "t = s.to_string(float_format=lambda v: '%.2f' % v)\n"
                                  "print('\\n'.join(' '.join(l.split()) for l in t.splitlines()))\n");
  // Skips the 4 characters of the opening fence; the first fence in the report is that of the
  // statistics.
  const auto block_start = report.find("```\n") + 4;
  std::string block = report.substr(block_start, report.find("\n```", block_start) - block_start) + "\n";
  // The inner replacement shrinks runs of blanks to one, the outer drops a blank at the start of a
  // line, as Python's `split` and `join` do on the other side.
  block = std::regex_replace(std::regex_replace(block, std::regex(" +"), " "), std::regex("(^|\n) "), "$1");
  EXPECT_EQ(block, expected);
  EXPECT_THAT(report, HasSubstr("**Preview (first 5 rows):**\n```\n    n     x  c\n0   0   0.0  a\n1   7  0.37  b\n"));

  // The empty first field is missing, not an empty text. Booleans do not count as numeric, so the
  // report has no statistics section at all.
  write("words.tsv", "w\tflag\nq\tTrue\n\tFalse\nr\tTrue\n");
  const std::string words = ops("analyze", "words.tsv");
  EXPECT_THAT(words, HasSubstr("- `w` (object, 2/3 non-null)\n- `flag` (bool, 3/3 non-null)\n\n**Missing Values:**"));
  EXPECT_THAT(words, Not(HasSubstr("Numeric Statistics")));
  EXPECT_THAT(words, HasSubstr("- `flag` (2 unique): True: 2, False: 1\n"));
  EXPECT_THAT(words, HasSubstr("0    q   True\n1  NaN  False\n"));

  // Eleven different texts in eleven rows are too many to list. The unique-values heading stays
  // with nothing under it, whereas the missing-values section goes entirely.
  write("full.csv", "k,v\n" + [] {
    std::string s;
    for (int i = 0; i < 11; ++i) s += "k" + std::to_string(i) + "," + std::to_string(i) + "\n";
    return s;
  }());
  const std::string full = ops("analyze", "full.csv");
  EXPECT_THAT(full, Not(HasSubstr("Missing Values")));
  EXPECT_THAT(full, HasSubstr("**Unique Values (low-cardinality columns):**\n\n**Preview"));

  // Nine data rows, two of them blank in both columns yet still counted: `q` has 7 of 9 values and
  // 2 / 9 = 22.2% missing. The gaps make its whole numbers float64, so 1 is shown as 1.0.
  py("wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'S'; import datetime\n"
     "ws.append(['when', 'q']); ws.append([datetime.datetime(2024, 1, 2, 3, 4, 5), 1])\n"
     "for v in [2, None, 4, None, 6, 7, 8, 9]: ws.append([None, v])\n"
     "wb.create_sheet('Other'); wb.save(d + 'b.xlsx')\n");
  const std::string book = ops("analyze", "b.xlsx");
  EXPECT_THAT(book, HasSubstr("- `when` (datetime64[ns], 1/9 non-null)\n- `q` (float64, 7/9 non-null)\n"));
  EXPECT_THAT(book, HasSubstr("0  2024-01-02 03:04:05  1.0\n"));
  EXPECT_THAT(book, HasSubstr("- `q`: 2 (22.2%)"));
  // A sheet without cells is an empty table, not an error.
  EXPECT_THAT(ops("analyze", "b.xlsx", {{"sheet", "Other"}}), HasSubstr("Shape: 0 rows x 0 columns"));
  EXPECT_EQ(ops("analyze", "b.xlsx", {{"sheet", "X"}}), "Error analyzing spreadsheet: Worksheet named 'X' not found");

  write("d.json", "{}");
  write("ragged.csv", "a,b\n1,2,3\n");
  EXPECT_EQ(ops("analyze", "d.json"), "Error: unsupported format '.json'. Supported: xlsx, xls, csv, tsv.");
  EXPECT_THAT(ops("analyze", "ragged.csv"), StartsWith("Error analyzing spreadsheet: Expected 2 fields in line 2, saw 3"));
  EXPECT_EQ(call("spreadsheet_operations", R"({"operation":" "})"),
            "Error: 'operation' is required (analyze, csv_to_xlsx, xlsx_to_csv).");
  // The operation is lowercased before it is looked up, as the answer shows.
  EXPECT_EQ(call("spreadsheet_operations", R"({"operation":"Pivot"})"),
            "Error: unknown operation 'pivot'. Supported: analyze, csv_to_xlsx, xlsx_to_csv.");
  // Analysis only reads, so none of the calls above may have recorded a document.
  EXPECT_TRUE(rows().empty());
}

// Each column is typed as the data tools type it, whatever the fields' quoting, line ends and
// gaps, and a column that turns out not to be numeric late keeps its texts as written.
TEST_F(SheetToolsTest, DelimitedColumnsAreTypedAsTheDataToolsTypeThem) {
  std::string late = "n,m,k\n";
  // `m` looks numeric for 600 rows, 300 of "007" and 300 of "7.50", until "oops" makes it a text
  // column. `k` has a value in every third row only.
  for (int i = 0; i < 600; ++i) late += std::to_string(i) + "," + (i % 2 ? "7.50" : "007") + "," + (i % 3 ? "" : "1") + "\n";
  late += "600,oops,2\n";
  // The cases are a quoted number, quoted delimiters and line breaks, CRLF ends that must not
  // stick to the last field, and in gaps.csv a column with no values, booleans with a gap, and
  // booleans mixed with a word.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"quoted.csv", "name,qty,note\n\"a, b\",1,\"say \"\"hi\"\"\"\n\"two\nlines\",\"2\",x\nc,3,\n"},
      {"crlf.csv", "a,b,c\r\n1,2.5,True\r\n2,,False\r\n3,4,True\r\n"},
      {"gaps.csv", "a,b,c,d,e,f\n,1,,True,,TRUE\n2,,,,,False\n3,4.5,,False,z,maybe\n"},
      {"late.csv", late},
      {"tabs.tsv", "a\tb\n1\t\"x\ty\"\n\t2\n"},
  };
  std::string ours, names;
  for (const auto& [name, text] : files) {
    write(name, text);
    const std::string report = ops("analyze", name);
    const auto from = report.find("**Columns:**\n") + 13;
    // Starts after the 13 characters of the heading and runs to the blank line; the + 1 keeps the
    // last line's end, as `print` writes one.
    ours += name + "\n" + report.substr(from, report.find("\n\n", from) - from + 1);
    names += "'" + name + "', ";
  }
  EXPECT_EQ(ours, py("for f in [" + names + "]:\n"
                     "    df = pd.read_csv(d + f, sep='\\t' if f.endswith('.tsv') else ','); print(f)\n"
                     "    for c in df.columns: print('- `%s` (%s, %d/%d non-null)' % (c, df[c].dtype, df[c].count(), len(df)))\n"));
  const std::string report = ops("analyze", "late.csv");
  // Had the numbers been kept instead of the texts, these would read 7 and 7.5.
  EXPECT_THAT(report, HasSubstr("- `m` (3 unique): 007: 300, 7.50: 300, oops: 1\n"));
  EXPECT_THAT(report, HasSubstr("\n0  0   007  1.0\n1  1  7.50  NaN\n"));
  // "TRUE" keeps its own spelling because "maybe" stops the column from being boolean.
  EXPECT_THAT(ops("analyze", "gaps.csv"), HasSubstr("- `f` (3 unique): TRUE: 1, False: 1, maybe: 1\n"));
  EXPECT_THAT(ops("analyze", "quoted.csv"), HasSubstr("0       a, b    1  say \"hi\"\n1  two\nlines    2         x\n"));
}

TEST_F(SheetToolsTest, ConversionsKeepTheRowsAndNeverPlantFormulas) {
  write("sales.csv", "item,qty,note\nA,1,=1+1\n\"B, C\",2,\"say \"\"hi\"\"\"\nD,,\n");
  // Occupies the name the conversion would take, so the result has to go to sales-2.xlsx and leave
  // this file alone.
  write("sales.xlsx", "taken");
  const std::string out = ops("csv_to_xlsx", "sales.csv");
  EXPECT_EQ(out, "Converted **sales-2.xlsx** to XLSX\n3 rows x 3 columns\nPath: `" + (docs() / "sales-2.xlsx").string() + "`");
  // Type `s` shows that "=1+1" is stored as a text; a formula would be `f`.
  EXPECT_EQ(py("ws = openpyxl.load_workbook(d + 'sales-2.xlsx').active\n"
               "print(ws['A1'].font.b, ws['C2'].value, ws['C2'].data_type, ws['B3'].value, ws['B3'].data_type)\n"),
            "True =1+1 s 2 n\n");
  EXPECT_EQ(read_file(docs() / "sales.xlsx"), "taken");

  const std::string back = ops("xlsx_to_csv", "sales-2.xlsx", {{"output_path", "again.csv"}});
  EXPECT_EQ(back, "Converted **again.csv** to CSV\n3 rows x 3 columns\nPath: `" + (docs() / "again.csv").string() + "`");
  // The missing quantity in row D makes the column float64, so 1 comes back as 1.0. Only fields
  // with a comma or a quote are quoted.
  EXPECT_EQ(read_file(docs() / "again.csv"), "item,qty,note\nA,1.0,=1+1\n\"B, C\",2.0,\"say \"\"hi\"\"\"\nD,,\n");
  // `equals` takes missing values in the same place as equal and also compares the column types.
  EXPECT_EQ(py("a = pd.read_csv(d + 'sales.csv'); b = pd.read_csv(d + 'again.csv'); print(a.equals(b))\n"), "True\n");
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"sales-2", "xlsx"}, {"again", "csv"}}));

  EXPECT_EQ(ops("csv_to_xlsx", "sales.xlsx"), "Error: expected .csv or .tsv file, got '.xlsx'.");
  // The extension is right but the content is the word "taken", so the failure comes from reading
  // it and must arrive as an answer.
  EXPECT_THAT(ops("xlsx_to_csv", "sales.xlsx"), StartsWith("Error converting: "));

  // LibreOffice opens a written workbook and saves it as Excel 97-2003, which the older
  // format's reader reads.
  ASSERT_THAT(call("create_spreadsheet", R"({"title":"old","sheets":[{"name":"S","headers":["name","n"],"rows":[["x",3],["y",4]]}]})"),
              StartsWith("Spreadsheet created: **old.xlsx**"));
  // LibreOffice locks its profile; one of its own keeps this run apart from an instance already
  // open.
  halvo::testing::TempDir profile;
  const Ran lo = run_program({"soffice", "-env:UserInstallation=file://" + profile.path().string(), "--headless",
                              "--convert-to", "xls", "--outdir", docs().string(), (docs() / "old.xlsx").string()});
  ASSERT_EQ(lo.code, 0) << lo.out;
  const std::string old = ops("analyze", "old.xls");
  EXPECT_THAT(old, HasSubstr("Shape: 2 rows x 2 columns\n\n**Columns:**\n- `name` (object, 2/2 non-null)\n- `n` (int64, 2/2 non-null)"));
}

}  // namespace
}  // namespace vexo::skills
