/*
 * Tests the `edit_spreadsheet` skill from end to end. In the usual flow a Python script builds a
 * workbook in the documents folder, `edit` sends a JSON list of operations to the skill, and the
 * test checks both the answer text and the saved file. openpyxl reads the cells back, raw zip
 * reads show how the XML parts were written, and LibreOffice shows that another program can open
 * the result. The steps inside a test share files on disk, so a later edit or check often depends
 * on what an earlier one left behind.
 */
#include <xlsxwriter.h>

#include <fstream>
#include <regex>

#include "testing/temp_dir.h"
#include "vexo/skills/test_support.h"

namespace vexo::skills {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Helpers shared by the tests below. They take bare file names and resolve them against `docs()`,
// so the scripts, the edits and the conversions work on the same files.
class EditSheetTest : public DocumentsTest {
 protected:
  // A Python script run with openpyxl and `d` the documents folder.
  std::string py(const std::string& script) {
    // openpyxl does not create folders when it saves, so the folder has to exist before a script
    // runs. Calling this again on an existing folder does nothing.
    fs::create_directories(docs());
    // The prelude supplies the imports and a `d` that ends in a slash, which is why scripts can
    // write `d + 'book.xlsx'`. The script follows at column zero, so its top-level statements must
    // not be indented.
    const Ran r = python("import openpyxl, zipfile, re\nd = '" + docs().string() + "/'\n" + script);
    // This has to be EXPECT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns a string. After a failure the test goes on with whatever output
    // there was, and the message shows the script.
    EXPECT_EQ(r.code, 0) << script;
    return r.out;
  }
  // Binary mode keeps the bytes exact, which the comparisons for an unchanged file rely on. A file
  // that cannot be opened comes back as an empty string and not as an error.
  static std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string edit(const std::string& file, const std::string& ops_json) {
    // The operations are parsed here, so malformed JSON in a test throws before the skill is
    // called.
    return call("edit_spreadsheet", boost::json::object{{"path", (docs() / file).string()}, {"operations", boost::json::parse(ops_json)}});
  }
  // LibreOffice converting the named files of the documents folder in one run.
  void libreoffice(const std::string& format, const std::vector<std::string>& files, const fs::path& outdir) {
    // A LibreOffice profile inside the test's temporary folder keeps the run apart from the user's
    // own settings and from an instance that is already open, which would otherwise hold the
    // default profile.
    std::vector<std::string> argv = {"soffice", "-env:UserInstallation=file://" + (dir_.path() / "lo-profile").string(),
                                     "--headless", "--convert-to", format, "--outdir", outdir.string()};
    for (const auto& f : files) argv.push_back((docs() / f).string());
    const Ran lo = run_program(argv);
    // A failed ASSERT leaves only this helper and not the test that called it, so callers still
    // have to check that the output files exist.
    ASSERT_EQ(lo.code, 0) << lo.out;
  }
};

// Ten rows of four values on "Data" (the active sheet), one cell on "Other".
constexpr const char* kBook =
    "wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Data'\n"
    "for r in range(1, 11): ws.append(['r%d' % r, r, r * 1.5, 'x'])\n"
    "wb.create_sheet('Other')['A1'] = 'keep'\n"
    "wb.save(d + 'book.xlsx')\n";

TEST_F(EditSheetTest, OperationsChangeTheWorkbookInPlace) {
  py(kBook);
  // The operations run in order on one workbook, and later ones build on earlier ones: `add_sheet`
  // asks for the taken name "Other" and gets "Other1", which the next rename then finds. A sheet
  // called "Nope" falls back to the active sheet for cell operations, but is reported as not found
  // for removing and renaming. The raw string needs its `J` delimiter because `=SUM(B1:B10)`
  // followed by a quote would end a plain one.
  const std::string out = edit("book.xlsx", R"J([
      {"type":"auto_filter","sheet":"Nope"},
      {"type":"set_cell","sheet":"Nope","cell":"F1","value":"hello"},
      {"type":"set_cell","cell":"F2","value":2.5},
      {"type":"set_cell","cell":"F3","value":true},
      {"type":"delete_row","row":0},
      {"type":"format_cells","range":"B2","bold":true,"fill_color":"#00ff00","number_format":"0.0%","font_color":"0000FF"},
      {"type":"format_cells","range":"C2:C3","bold":true,"fill_color":"00FF00","number_format":"0.0%","font_color":"#0000FF",
       "alignment":{"horizontal":"center","wrap_text":true}},
      {"type":"sort","range":"A1"},
      {"type":"set_formula","cell":"E1","formula":"=B2*2"},
      {"type":"set_cell","cell":"E2","value":"=SUM(B1:B10)"},
      {"type":"set_range","start_cell":"A12","data":[["t",1],["u"]]},
      {"type":"add_row","data":["last"]},
      {"type":"column_width","column":"B","width":20},
      {"type":"row_height","row":2,"height":30},
      {"type":"freeze_panes","cell":"B2"},
      {"type":"merge_cells","range":"G1:H2"},
      {"type":"conditional_format","range":"B1:B10","operator":"greaterThan","value":5,"fill_color":"FFC7CE"},
      {"type":"conditional_format","range":"C1:C10","rule_type":"color_scale"},
      {"type":"add_sheet","name":"Other"},
      {"type":"rename_sheet","old_name":"Other1","new_name":"Summary"},
      {"type":"remove_sheet","name":"Nope"},
      {"type":"rename_sheet","old_name":"Nope","new_name":"X"},
      {"type":"set_cell"},
      {"type":"explode"}])J");
  // The answer has one entry per operation, in order, including those that changed nothing.
  // Invalid row 0, a missing cell and an unknown type are reported without stopping the edit,
  // unlike the errors tested further down. The double sign in `E1==B2*2` is the separator followed
  // by the formula's own equals sign.
  EXPECT_EQ(out,
            "Spreadsheet edited: **book.xlsx**\nOperations: auto_filter: A1:D10; set_cell: F1=hello; set_cell: F2=2.5; "
            "set_cell: F3=True; delete_row: invalid row 0; format_cells: 1 cells formatted; format_cells: 2 cells formatted; "
            "sort: A1 by col 1; set_formula: E1==B2*2; set_cell: E2==SUM(B1:B10); set_range: 2 rows from A12; add_row: 1 cells; "
            "column_width: B=20; row_height: row 2=30; freeze_panes: frozen at B2; merge_cells: G1:H2; "
            "conditional_format: cell_is on B1:B10; conditional_format: color_scale on C1:C10; add_sheet: 'Other'; "
            "rename_sheet: 'Other1' → 'Summary'; remove_sheet: 'Nope' not found; rename_sheet: 'Nope' not found; "
            "set_cell: skipped (no cell); unknown operation: explode");
  // Reads the result with a second library, so the check does not rest on the skill's own view of
  // the file. `add_row` lands in row 14 because `set_range` had filled rows 12 and 13. Colours
  // given with or without `#`, and in either letter case, come back as eight upper-case digits
  // starting with FF. B3 lies beside the formatted cells and must stay plain.
  EXPECT_EQ(py("wb = openpyxl.load_workbook(d + 'book.xlsx'); ws = wb['Data']\n"
               "print(wb.sheetnames, wb['Other']['A1'].value, ws.auto_filter.ref, ws.freeze_panes)\n"
               "print(ws['F1'].value, ws['F2'].value, ws['F3'].value, ws['A1'].value, ws['A13'].value, ws['A14'].value, ws['B12'].value)\n"
               "print(ws['E1'].data_type, ws['E1'].value, ws['E2'].value)\n"
               "b = ws['B2']; c = ws['C3']\n"
               "print(b.font.b, b.font.color.rgb, b.fill.fgColor.rgb, b.number_format, c.number_format, c.alignment.horizontal, c.alignment.wrap_text)\n"
               "print(ws['B3'].font.b, ws.column_dimensions['B'].width, ws.row_dimensions[2].height, [str(m) for m in ws.merged_cells.ranges])\n"
               "cf = ws.conditional_formatting\n"
               "print(sorted((str(r.sqref), x.type, x.operator, x.formula) for r in cf for x in r.rules))\n"
               "print([x.dxf.fill.fgColor.rgb for r in cf for x in r.rules if x.type == 'cellIs'])\n"
               "print([[c.rgb for c in x.colorScale.color] for r in cf for x in r.rules if x.type == 'colorScale'])\n"),
            "['Data', 'Other', 'Summary'] keep A1:D10 B2\n"
            "hello 2.5 True r1 u last 1\n"
            "f =B2*2 =SUM(B1:B10)\n"
            "True FF0000FF FF00FF00 0.0% 0.0% center True\n"
            "False 20.0 30.0 ['G1:H2']\n"
            "[('B1:B10', 'cellIs', 'greaterThan', ['5']), ('C1:C10', 'colorScale', None, [])]\n"
            "['FFFFC7CE']\n"
            "[['FFF8696B', 'FFFFEB84', 'FF63BE7B']]\n");
  // Identical formats are stored once; formulas are computed on open.
  EXPECT_EQ(py("z = zipfile.ZipFile(d + 'book.xlsx'); s = z.read('xl/styles.xml').decode(); w = z.read('xl/workbook.xml').decode()\n"
               "print(s.count('<fgColor rgb=\"FF00FF00\"/>'), 'fullCalcOnLoad=\"1\"' in w)\n"),
            "1 True\n");

  // A second edit of the same file reuses what the first added, and merging keeps only the
  // top-left value.
  edit("book.xlsx", R"J([{"type":"format_cells","range":"D1","fill_color":"00FF00"},
                       {"type":"set_range","start_cell":"J1","data":[["tl","x"],["y","z"]]},
                       {"type":"merge_cells","range":"J1:K2"}])J");
  // The count of green fills stays at 1 although D1 was formatted in a separate edit, so the
  // styles already in the file must be searched before a new one is added. Of the four values
  // written to J1:K2, the merge leaves only `tl`.
  EXPECT_EQ(py("z = zipfile.ZipFile(d + 'book.xlsx'); s = z.read('xl/styles.xml').decode()\n"
               "print(s.count('<fgColor rgb=\"FF00FF00\"/>'))\n"
               "ws = openpyxl.load_workbook(d + 'book.xlsx')['Data']; print([ws[c].value for c in ('J1', 'K1', 'J2', 'K2')])\n"),
            "1\n['tl', None, None, None]\n");

  // The active sheet is the workbook's own choice.
  py("wb = openpyxl.load_workbook(d + 'book.xlsx'); wb.active = 1; wb.save(d + 'book.xlsx')\n");
  // With index 1 active, the `set_cell` that names no sheet must go to "Other", so B1 becomes 7
  // there and stays 1 on "Data". `freeze_panes` without a cell removes the freeze set by the first
  // edit.
  edit("book.xlsx", R"J([{"type":"set_cell","cell":"B1","value":7},{"type":"unfreeze_nothing"},{"type":"freeze_panes","sheet":"Data"}])J");
  EXPECT_EQ(py("wb = openpyxl.load_workbook(d + 'book.xlsx'); print(wb['Other']['B1'].value, wb['Data']['B1'].value, wb['Data'].freeze_panes)\n"),
            "7 1 None\n");
  EXPECT_TRUE(rows().empty());
}

TEST_F(EditSheetTest, RowsAndColumnsMoveWhatHangsOnThem) {
  // Merging in openpyxl empties C2, B3 and C3, which explains the None values in the expected
  // rows. The merge, the column width, the row height, the conditional format and the link each
  // sit where the inserted row or the deleted column must shift them.
  py("wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'S'\n"
     "from openpyxl.formatting.rule import CellIsRule\nfrom openpyxl.styles import PatternFill\n"
     "for r in range(1, 6): ws.append([r, r * 10, r * 100, r * 1000])\n"
     "ws.merge_cells('B2:C3'); ws.column_dimensions['C'].width = 33; ws.row_dimensions[4].height = 44\n"
     "ws.conditional_formatting.add('D1:D5', CellIsRule(operator='lessThan', formula=['0'], fill=PatternFill('solid', start_color='FF0000')))\n"
     "ws['D4'].hyperlink = 'https://example.org/'\n"
     "wb.save(d + 'm.xlsx')\n");
  // Traced for the merge B2:C3: the new row 2 moves it to B3:C4, deleting column 1 moves it to
  // A3:B4, and inserting a column, at column 1 by default, brings it back to B3:C4. By then the
  // sheet has six rows and four columns, so row 7 and column 6 are refused while row 6 can still
  // be deleted.
  EXPECT_EQ(edit("m.xlsx", R"J([{"type":"insert_row","row":2},{"type":"delete_column","column":1},{"type":"insert_column"},
                              {"type":"delete_row","row":7},{"type":"delete_column","column":6},{"type":"delete_row","row":6}])J"),
            "Spreadsheet edited: **m.xlsx**\nOperations: insert_row: at row 2; delete_column: col 1; insert_column: at col 1; "
            "delete_row: invalid row 7; delete_column: invalid column 6; delete_row: row 6");
  // Column A is empty because its values went with the deleted column and a blank one took its
  // place. The conditional format grew to D1:D6 with the inserted row and shrank to D1:D5 when row
  // 6 was deleted. The height of row 4 and the link in D4 are now at row 5.
  EXPECT_EQ(py("ws = openpyxl.load_workbook(d + 'm.xlsx')['S']\n"
               "print([[c.value for c in r] for r in ws.iter_rows(min_row=1, max_row=ws.max_row)])\n"
               "print([str(m) for m in ws.merged_cells.ranges], ws.column_dimensions['C'].width, ws.row_dimensions[5].height)\n"
               "print([str(r.sqref) for r in ws.conditional_formatting], [h.ref for h in ws._hyperlinks] or [c.coordinate for row in ws.iter_rows() for c in row if c.hyperlink])\n"),
            "[[None, 10, 100, 1000], [None, None, None, None], [None, 20, None, 2000], [None, None, None, 3000], [None, 40, 400, 4000]]\n"
            "['B3:C4'] 33.0 44.0\n"
            "['D1:D5'] ['D5']\n");
}

TEST_F(EditSheetTest, SortMovesValuesAndFailuresLeaveTheFileUnchanged) {
  // The sort key column holds 3, blank, 10, 1, blank. G1 and G2 hold a text and a number for the
  // mixed-type error below, and E1:F1 is merged for the overlap error.
  py("wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'S'\n"
     "from openpyxl.styles import PatternFill\n"
     "for row in [['h', 'k', 'z'], ['a', 3, 1], ['b', None, 2], ['c', 10, 3], ['d', 1, 4], ['e', None, 5]]: ws.append(row)\n"
     "ws['A2'].fill = PatternFill('solid', start_color='FFFF00'); ws['G1'] = 'x'; ws['G2'] = 2\n"
     "ws.merge_cells('E1:F1')\nwb.save(d + 's.xlsx')\n");
  // The second sort names a column that is not a number and falls back to column 1. Its range is a
  // single cell, so it moves nothing.
  EXPECT_EQ(edit("s.xlsx", R"J([{"type":"sort","range":"A2:C6","column":2,"reverse":true},{"type":"sort","range":"A2","column":"x"}])J"),
            "Spreadsheet edited: **s.xlsx**\nOperations: sort: A2:C6 by col 2; sort: A2 by col 1");
  // In reverse order the blanks come first and keep their relative order, b before e. Then come
  // 10, 3, 1, compared as numbers, since as text 3 would precede 10. The yellow fill stays on A2
  // although row `a` moved to row 5: a sort moves values and leaves formats in place.
  EXPECT_EQ(py("ws = openpyxl.load_workbook(d + 's.xlsx')['S']\n"
               "print([[c.value for c in r] for r in ws.iter_rows(min_row=2, max_row=6, max_col=3)])\n"
               "print(ws['A2'].fill.fgColor.rgb, ws['A3'].fill.fill_type)\n"),
            "[['b', None, 2], ['e', None, 5], ['c', 10, 3], ['a', 3, 1], ['d', 1, 4]]\n"
            "00FFFF00 None\n");

  // Taken after the successful sort, so the loop below compares against the file as that edit left
  // it.
  const std::string before = bytes_of(docs() / "s.xlsx");
  // Each entry pairs one operation with the complete answer expected for it. In these answers the
  // sort column counts from the left edge of the range: G is column 1 of G1:G2, and 4 is too large
  // for the three columns of A2:C6.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {R"J({"type":"unmerge_cells","range":"A1:B2"})J", "Error: unmerge_cells: A1:B2 is not a merged range"},
      {R"J({"type":"format_cells","range":"A1","fill_color":"12345"})J", "Error: format_cells: invalid colour '12345'"},
      {R"J({"type":"conditional_format","range":"A1","rule_type":"color_scale","mid_color":"zzzzzz"})J",
       "Error: conditional_format: invalid colour 'zzzzzz'"},
      {R"J({"type":"set_cell","cell":"1A","value":1})J", "Error: set_cell: invalid cell reference '1A'"},
      {R"J({"type":"format_cells","range":"A1:B","bold":true})J", "Error: format_cells: invalid range 'A1:B'"},
      {R"J({"type":"sort","range":"A2:C6","column":4})J", "Error: sort: column 4 lies outside A2:C6"},
      {R"J({"type":"sort","range":"G1:G2"})J", "Error: sort: column 1 of G1:G2 mixes numbers, texts and booleans"},
      {R"J({"type":"merge_cells","range":"F1:F3"})J", "Error: merge_cells: F1:F3 overlaps the merged range E1:F1"},
      {R"J({"type":"add_sheet","name":"a/b"})J", "Error: invalid sheet name 'a/b': it may not contain \\ * ? : / [ ]"},
  };
  for (const auto& [op, answer] : failing) {
    // The failing operation comes after one that applied: nothing of the edit is saved.
    EXPECT_EQ(edit("s.xlsx", "[{\"type\":\"set_cell\",\"cell\":\"A1\",\"value\":\"changed\"}," + op + "]"), answer) << op;
    // Comparing bytes and not cell values also catches a file that was saved again with the same
    // content. It also lets every case start from the same workbook.
    EXPECT_EQ(bytes_of(docs() / "s.xlsx"), before) << op;
  }
  py("open(d + 'plain.csv', 'w').write('a,b\\n')\n");
  // Requests turned down before any operation runs. Apart from the case of the empty list, each
  // has a non-empty `operations` list, so that the check under test is the one that answers. The
  // CSV file really exists, which leaves its extension as the reason for the refusal.
  const std::vector<std::pair<boost::json::object, std::string>> refused = {
      {{{"path", (docs() / "plain.csv").string()}, {"operations", boost::json::array{boost::json::object{{"type", "set_cell"}}}}},
       "Error: expected .xlsx file, got '.csv'."},
      {{{"operations", boost::json::array{boost::json::object{}}}}, "Error: 'path' is required."},
      {{{"path", (docs() / "s.xlsx").string()}, {"operations", boost::json::array{}}}, "Error: 'operations' list is required."},
      {{{"path", (docs() / "none.xlsx").string()}, {"operations", boost::json::array{boost::json::object{}}}},
       "Error: file not found: " + (docs() / "none.xlsx").string()},
  };
  for (const auto& [args, answer] : refused) EXPECT_EQ(call("edit_spreadsheet", args), answer);
  py("open(d + 'broken.xlsx', 'w').write('not a zip')\n");
  // The extension is accepted here, so the failure comes from opening the content. Only the start
  // of the message is compared, because the rest carries the detail of the failure.
  EXPECT_THAT(edit("broken.xlsx", R"J([{"type":"set_cell","cell":"A1","value":1}])J"), StartsWith("Error opening spreadsheet: "));
}

// A workbook of one sheet whose sheetData is given, written by hand; `x` is the prefix of the
// sheet's namespace ("" for the default one).
constexpr const char* kHandMadeBook =
    "def book(name, data, x=''):\n"
    "    ns = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'\n"
    "    p = x + ':' if x else ''\n"
    "    z = zipfile.ZipFile(d + name, 'w', zipfile.ZIP_DEFLATED)\n"
    "    z.writestr('[Content_Types].xml', '<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">'\n"
    "        '<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>'\n"
    "        '<Default Extension=\"xml\" ContentType=\"application/xml\"/>'\n"
    "        '<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>'\n"
    "        '<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></Types>')\n"
    "    z.writestr('_rels/.rels', '<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">'\n"
    "        '<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>')\n"
    "    z.writestr('xl/workbook.xml', '<workbook xmlns=\"' + ns + '\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">'\n"
    "        '<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>')\n"
    "    z.writestr('xl/_rels/workbook.xml.rels', '<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">'\n"
    "        '<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>')\n"
    "    z.writestr('xl/worksheets/sheet1.xml', '<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\n<!-- made by hand -->'\n"
    "        '<' + p + 'worksheet xmlns' + (':' + x if x else '') + '=\"' + ns + '\"><' + p + 'dimension ref=\"A1\"/>'\n"
    "        + data.replace('<', '<' + p).replace('<' + p + '/', '</' + p).replace('<' + p + '!', '<!') + '</' + p + 'worksheet>')\n"
    "    z.close()\n";

// The rows an edit does not reach are written back as they were; a sheet whose rows hold
// what a plain reading cannot follow (comments, CDATA, rows without numbers) is read whole.
TEST_F(EditSheetTest, RowsAnEditDoesNotReachAreKeptAsWritten) {
  // For the prefixed sheet, `book` first puts `x:` after every `<`, then repairs closing tags and
  // comments: `</row>` turns into `<x:/row>` and then `</x:row>`. The `kept` row has single
  // quotes, a `>` inside an attribute, a space before its closing bracket and a line break between
  // cells, details that are easily lost if the row is parsed and written anew. The commented-out
  // row 9 must not count as data.
  py(std::string(kHandMadeBook) +
     "rows = '<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>\\u00e91 &amp; \\u4e2d</t></is></c></row>'\n"
     "kept = '<row r=\"2\" spans=\\'1:2\\' x14ac:dyDescent=\"0.25\" xmlns:x14ac=\"urn:x14ac\" note=\"a>b\" ><c r=\"A2\"><v>2</v></c>\\n  <c r=\"B2\"><v>3</v></c></row>'\n"
     "last = '<row r=\"5\"><c r=\"C5\"><v>9</v></c></row>'\n"
     "sheets = {\n"
     "  'plain': '<sheetData>' + rows + kept + last + '</sheetData>',\n"
     "  'prefixed': '<sheetData>\\n' + rows + '\\n' + kept + '\\n' + last + '\\n</sheetData>',\n"
     "  'comment': '<sheetData>' + rows + kept + '<!-- <row r=\"9\"><c r=\"Z9\"><v>1</v></c></row> -->' + last + '</sheetData>',\n"
     "  'cdata': '<sheetData>' + rows.replace('\\u00e91 &amp; \\u4e2d', '<![CDATA[\\u00e91 & \\u4e2d]]>') + kept + last + '</sheetData>',\n"
     "  'unnumbered': '<sheetData>' + rows.replace(' r=\"1\"', '') + kept + last + '</sheetData>',\n"
     "}\n"
     "for name, data in sheets.items():\n"
     "    book(name + '.xlsx', data, 'x' if name == 'prefixed' else '')\n"
     "    open(d + name + '.before', 'wb').write(zipfile.ZipFile(d + name + '.xlsx').read('xl/workbook.xml'))\n"
     "open(d + 'kept.txt', 'w').write(kept)\n");
  // Python writes the row to a file so that its text is spelled out only once and both languages
  // compare the same bytes.
  const std::string kept = bytes_of(docs() / "kept.txt");
  // The order must match the list in the Python loop below, because `expected` is joined in this
  // order and compared with the whole output at once.
  const std::vector<std::string> names = {"plain", "prefixed", "comment", "cdata", "unnumbered"};
  std::string expected;
  for (const std::string& name : names) {
    const std::string file = name + ".xlsx";
    // The edit touches rows 1 and 5 and adds row 6, but never row 2. These books contain no styles
    // part, so making C5 bold also has to work without one to start from.
    EXPECT_EQ(edit(file, R"J([{"type":"set_cell","cell":"B1","value":"new"},{"type":"format_cells","range":"C5","bold":true},
                             {"type":"add_row","data":[7]}])J"),
              "Spreadsheet edited: **" + file + "**\nOperations: set_cell: B1=new; format_cells: 1 cells formatted; add_row: 1 cells")
        << name;
    // All five variants must give the same cells. `add_row` goes to row 6, straight after row 5;
    // had the commented-out Z9 been counted, the new row and the dimensions would differ. Rows 3
    // and 4 are absent from the source and read back as None.
    expected += name + " A1:C6 [['é1 & 中', 'new', None], [2, 3, None], [None, None, None], [None, None, None], "
                       "[None, None, 9], [7, None, None]] True False True\n";
  }
  // The last value printed says whether `xl/workbook.xml` is byte for byte what it was, as
  // expected for an edit that adds no formula. The sheet part is also unpacked to a file for the
  // text checks that follow.
  EXPECT_EQ(py("for name in ['plain', 'prefixed', 'comment', 'cdata', 'unnumbered']:\n"
               "    wb = openpyxl.load_workbook(d + name + '.xlsx'); ws = wb.active; z = zipfile.ZipFile(d + name + '.xlsx')\n"
               "    print(name, ws.dimensions, [[c.value for c in r] for r in ws.iter_rows()], ws['C5'].font.b, ws['A2'].font.b,\n"
               "          z.read('xl/workbook.xml') == open(d + name + '.before', 'rb').read())\n"
               "    open(d + name + '.sheet', 'wb').write(z.read('xl/worksheets/sheet1.xml'))\n"),
            expected);
  // Row 2, never reached, keeps its text where the sheet was read by rows.
  EXPECT_THAT(bytes_of(docs() / "plain.sheet"), HasSubstr(kept));
  // The regex applies to the kept row the prefix that `book` gave its tags, turning `<row` into
  // `<x:row` and `</c>` into `</x:c>`. Attributes such as `x14ac:dyDescent` do not follow a `<`
  // and stay as they are.
  EXPECT_THAT(bytes_of(docs() / "prefixed.sheet"), HasSubstr(std::regex_replace(kept, std::regex("<(/?)(row|c|v)"), "<$1x:$2")));
  // A row that does not parse fails the edit once it is reached, and only then.
  py(std::string(kHandMadeBook) + "book('bad.xlsx', '<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\" s=\"0\" s=\"0\"><v>2</v></c></row></sheetData>')\n");
  const std::string before = bytes_of(docs() / "bad.xlsx");
  // The repeated `s` attribute makes row 2 malformed XML. Setting A2 needs that row parsed, so the
  // edit fails and the file must keep its bytes.
  EXPECT_EQ(edit("bad.xlsx", R"J([{"type":"set_cell","cell":"A2","value":5}])J"), "Error: row 2 of the sheet is not valid XML");
  EXPECT_EQ(bytes_of(docs() / "bad.xlsx"), before);
  // B1 lies in row 1, so the same file can be edited while row 2 is passed through unparsed.
  EXPECT_EQ(edit("bad.xlsx", R"J([{"type":"set_cell","cell":"B1","value":5}])J"), "Spreadsheet edited: **bad.xlsx**\nOperations: set_cell: B1=5");
  // Takes the XML straight from the zip, since openpyxl would have to parse the malformed row in
  // order to load the sheet.
  py("open(d + 'bad.sheet', 'wb').write(zipfile.ZipFile(d + 'bad.xlsx').read('xl/worksheets/sheet1.xml'))\n");
  EXPECT_THAT(bytes_of(docs() / "bad.sheet"),
              HasSubstr("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>5</v></c></row><row r=\"2\"><c r=\"A2\" s=\"0\" s=\"0\">"));
}

TEST_F(EditSheetTest, ChartsFormulasAndForeignPartsSurviveInLibreOffice) {
  // Sales is the active sheet, and Data holds a header and the squares 4, 9, 16, 25 in column B.
  // Naming "Data!B1:B5" in a chart tests a range on a sheet other than the one receiving the
  // chart.
  py("wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Sales'\n"
     "for row in [['month', 'north', 'south'], ['Jan', 4, 7], ['Feb', 5, 3], ['Mar', 9, 6], ['Apr', 2, 8]]: ws.append(row)\n"
     "wb.create_sheet('Data')['B1'] = 'alt'\n"
     "for r in range(2, 6): wb['Data'].cell(r, 2, r * r)\n"
     "wb.save(d + 'chart.xlsx')\n");
  // Covers three ways to describe the data: a range with categories, a range with a sheet name,
  // and row and column bounds. Without a position the chart goes to E2, and an operation with no
  // data is skipped without failing the edit.
  EXPECT_EQ(edit("chart.xlsx", R"J([{"type":"add_chart","chart_type":"area","data_range":"B1:C5","categories_range":"A2:A5","title":"Quarter sales"},
                                  {"type":"add_chart","chart_type":"line","data_range":"Data!B1:B5","position":"E20"},
                                  {"type":"add_chart","chart_type":"pie","min_row":1,"max_row":5,"min_col":2,"max_col":2,"position":"M2"},
                                  {"type":"add_chart"},
                                  {"type":"set_formula","cell":"D2","formula":"=B2*2"}])J"),
            "Spreadsheet edited: **chart.xlsx**\nOperations: add_chart: area at E2; add_chart: line at E20; add_chart: pie at M2; "
            "add_chart: skipped (no data); set_formula: D2==B2*2");
  // The "area" request is reported under that name but written as a bar chart. The first row of
  // the data range supplies the series names, so B1:C5 gives two series, named from B1 and C1,
  // with values from rows 2 to 5. The 9 is the north value for March, which shows that the chart
  // part stores the values as well as the references. All three charts share one drawing.
  EXPECT_EQ(py("z = zipfile.ZipFile(d + 'chart.xlsx'); n = sorted(x for x in z.namelist() if 'chart' in x and x.endswith('.xml') and '_rels' not in x)\n"
               "c = [z.read(x).decode() for x in n]\n"
               "print(n, ['barChart' in c[0], 'lineChart' in c[1], 'pieChart' in c[2]], c[0].count('<c:ser>'), '<c:style val=\"10\"/>' in c[0])\n"
               "print(re.findall(r'<c:f>([^<]*)</c:f>', c[0]), '<c:v>9</c:v>' in c[0])\n"
               "print(z.read('xl/drawings/_rels/drawing1.xml.rels').decode().count('relationships/chart\"'), z.read('xl/drawings/drawing1.xml').decode().count('<xdr:twoCellAnchor'))\n"),
            "['xl/charts/chart1.xml', 'xl/charts/chart2.xml', 'xl/charts/chart3.xml'] [True, True, True] 2 True\n"
            "[\"'Sales'!$B$1\", \"'Sales'!$A$2:$A$5\", \"'Sales'!$B$2:$B$5\", \"'Sales'!$C$1\", \"'Sales'!$A$2:$A$5\", \"'Sales'!$C$2:$C$5\"] True\n"
            "3 3\n");

  // A workbook that LibreOffice saved, holding a chart and a picture, keeps both through an edit.
  {
    // libxlsxwriter builds the source file because it can place a chart and a picture directly.
    // Its rows and columns count from zero, so row 1, column 3 is D2.
    lxw_workbook* book = workbook_new((dir_.path() / "pic.xlsx").c_str());
    lxw_worksheet* ws = workbook_add_worksheet(book, "P");
    for (int r = 0; r < 4; ++r) worksheet_write_number(ws, static_cast<lxw_row_t>(r), 0, r + 1, nullptr);
    lxw_chart* chart = workbook_add_chart(book, LXW_CHART_COLUMN);
    chart_add_series(chart, nullptr, "=P!$A$1:$A$4");
    worksheet_insert_chart(ws, 1, 3, chart);
    // The result of this call is not examined; an image that could not be inserted would show up
    // as a media count of 0 in the check made before the edit.
    worksheet_insert_image(ws, 20, 3, "/usr/share/icons/hicolor/16x16/apps/chromium.png");
    // Closing writes the file and frees the workbook together with its sheet and chart, so none of
    // these pointers may be used afterwards.
    ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
  }
  fs::create_directories(docs());
  // The source stays outside the documents folder because the converted file has the same name.
  // The `libreoffice` helper reads its input from `docs()`, so the command is spelled out here.
  const std::vector<std::string> source = {"soffice", "-env:UserInstallation=file://" + (dir_.path() / "lo-profile").string(),
                                           "--headless", "--convert-to", "xlsx", "--outdir", docs().string(),
                                           (dir_.path() / "pic.xlsx").string()};
  ASSERT_EQ(run_program(source).code, 0);
  const std::string parts = "z = zipfile.ZipFile(d + 'pic.xlsx'); n = z.namelist()\n"
                            "print(len([x for x in n if x.startswith('xl/charts/chart')]), len([x for x in n if x.startswith('xl/media/')]))\n";
  // Establishes that the LibreOffice file holds one chart and one picture before the edit. Without
  // this, the same count afterwards would say nothing about what the edit kept.
  ASSERT_EQ(py(parts), "1 1\n");
  EXPECT_THAT(edit("pic.xlsx", R"J([{"type":"set_cell","cell":"B1","value":"note"}])J"), HasSubstr("Operations: set_cell: B1=note"));
  EXPECT_EQ(py(parts), "1 1\n");

  const fs::path out = dir_.path() / "out";
  libreoffice("pdf", {"chart.xlsx", "pic.xlsx"}, out);
  // Both files are converted in one run, so checking each PDF by name shows which one failed.
  for (const char* pdf : {"chart.pdf", "pic.pdf"}) EXPECT_TRUE(fs::exists(out / pdf)) << pdf;
  // The dash sends the text to standard output. Finding the title in the PDF shows that
  // LibreOffice drew the added chart and did not merely open the file.
  EXPECT_THAT(run_program({"pdftotext", (out / "chart.pdf").string(), "-"}).out, HasSubstr("Quarter sales"));
  libreoffice("csv", {"chart.xlsx"}, out);
  // The 8 is D2, holding `=B2*2` with 4 in B2. The header line ends in a comma because that
  // formula widens the sheet to four columns while D1 is empty.
  EXPECT_THAT(bytes_of(out / "chart.csv"), StartsWith("month,north,south,\nJan,4,7,8\n"));
}

}  // namespace
}  // namespace vexo::skills
