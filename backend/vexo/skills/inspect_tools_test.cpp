/*
 * Drives the read-only document tools through the shared fixture and checks the text they answer.
 * Each test writes its own documents, some through Python libraries and some as raw bytes, then
 * compares a whole answer, a fragment or a pattern. Patterns stand in where a value varies between
 * runs, such as a modification time. Bad input is checked the same way, because the tools answer
 * it with text.
 */
#include <fstream>

#include "vexo/skills/test_support.h"

namespace vexo::skills {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

class InspectToolsTest : public DocumentsTest {
 protected:
  // `args` with its "path" taken below the documents folder.
  std::string on(const std::string& tool, const std::string& args_json) {
    auto args = boost::json::parse(args_json).as_object();
    // The path must be present and a string: a missing key becomes null here, and as_string then
    // throws.
    const std::string given(args["path"].as_string());
    // An empty path stays empty so the tool's own refusal is reached; joined to the folder it
    // would name the folder itself.
    if (!given.empty()) args["path"] = (docs() / given).string();
    return call(tool, std::move(args));
  }
  // Runs `script` with `out` already set to the target path, so each script only has to save
  // there. A failing script is recorded without stopping the test, and the path is still returned.
  fs::path py_file(const std::string& name, const std::string& script) {
    fs::create_directories(docs());
    const fs::path file = docs() / name;
    const Ran r = python("out = '" + file.string() + "'\n" + script);
    EXPECT_EQ(r.code, 0) << script;
    return file;
  }
};

TEST_F(InspectToolsTest, DocxStructureShowsParagraphsTablesSectionsAndProperties) {
  // The document has four paragraphs although only three are added by name: add_section puts its
  // break in an empty paragraph of its own. The second section takes its header from the first, so
  // "Head" shows twice.
  py_file("q.docx",
          "import docx, datetime\nfrom docx.shared import Inches, Mm\n"
          "d = docx.Document()\n"
          "s = d.sections[0]; s.page_width = Mm(210); s.page_height = Mm(297)\n"
          "s.top_margin = s.bottom_margin = s.left_margin = s.right_margin = Inches(1)\n"
          "s.header.paragraphs[0].text = 'Head'\n"
          "d.add_heading('Results', level=1)\n"
          "p = d.add_paragraph('Quarterly results are in'); p.runs[0].font.name = 'Arial'\n"
          "d.add_paragraph('')\n"
          "t = d.add_table(rows=2, cols=3); m = t.cell(0, 0).merge(t.cell(0, 2)); m.text = 'Wide'\n"
          "t2 = d.add_table(rows=1, cols=2); t2.cell(0, 0).text = \"it's\"; t2.cell(0, 1).text = ' b '\n"
          "d.add_section()\n"
          "d.core_properties.author = 'Ann'; d.core_properties.title = 'Q3'\n"
          "d.core_properties.created = datetime.datetime(2024, 5, 6, 7, 8, 9)\n"
          "d.save(out)\n");
  // The limit of 10 cuts after "Quarterly " with its space, while "Results" with 7 characters
  // stays whole. The page is 210 by 297 mm, which at 25.4 mm to the inch rounds to 8.3 by 11.7.
  // The merged cell is listed once though it spans three columns.
  const std::string out = on("read_docx_structure", R"({"path":"q.docx","max_text_length":10})");
  EXPECT_EQ(out,
            "**Document Structure: q.docx** (4 paragraphs, 2 tables, 2 sections)\n\n**Paragraphs:**\n"
            "[0] Heading 1: \"Results\"\n[1] Normal: \"Quarterly ...\"\n[2] Normal: \"\"\n[3] Normal: \"\"\n\n"
            "**Tables:**\n[0] 2x3 — Headers: ['Wide']\n[1] 1x2 — Headers: [\"it's\", 'b']\n\n"
            "**Sections:**\n[0] 8.3\"x11.7\", margins: 1.0\"/1.0\"/1.0\"/1.0\"\n  Header: \"Head\"\n"
            "[1] 8.3\"x11.7\", margins: 1.0\"/1.0\"/1.0\"/1.0\"\n  Header: \"Head\"\n\n"
            "**Properties:**\nFonts: Arial\nAuthor: Ann\nTitle: Q3\nCreated: 2024-05-06 07:08:09");
  // A limit of 0 means no cut at all.
  EXPECT_THAT(on("read_docx_structure", R"({"path":"q.docx","max_text_length":0,"include_properties":false})"),
              HasSubstr("[1] Normal: \"Quarterly results are in\"\n[2] Normal"));
  // The properties have to be switched off explicitly; the first call leaves the flag out and gets
  // them.
  EXPECT_THAT(on("read_docx_structure", R"({"path":"q.docx","include_properties":false})"),
              Not(HasSubstr("Properties")));

  fs::create_directories(docs());
  std::ofstream(docs() / "bad.docx") << "not a zip";
  // This file exists, so its refusal comes from the extension, which is quoted in the case it was
  // given.
  std::ofstream(docs() / "n.DOC") << "x";
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"path":""})", "Error: 'path' is required."},
      {R"({"path":"none.docx"})", "Error: file not found: " + (docs() / "none.docx").string()},
      {R"({"path":"n.DOC"})", "Error: expected .docx file, got '.DOC'."},
  };
  for (const auto& [args, answer] : refusals) EXPECT_EQ(on("read_docx_structure", args), answer) << args;
  // Only the prefix is fixed, as the rest is the error's own text.
  EXPECT_THAT(on("read_docx_structure", R"({"path":"bad.docx"})"), StartsWith("Error opening document: "));
}

TEST_F(InspectToolsTest, DocumentInfoGivesFileAndContentFacts) {
  fs::create_directories(docs());
  // Four visible characters and a line break make the 5 bytes expected below; the space is one of
  // the four.
  std::ofstream(docs() / "n.md") << "# hi\n";
  EXPECT_THAT(on("document_info", R"({"path":"n.md"})"),
              MatchesRegex(R"(\*\*n\.md\*\*
Format: MD
Size: 5 B
Modified: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC)"));

  // The double space adds no empty word: three words and one make 4.
  py_file("w.docx",
          "import docx, datetime\nd = docx.Document()\nd.add_paragraph('one two  three'); d.add_paragraph('four')\n"
          "d.core_properties.author = 'Bo'; d.core_properties.created = datetime.datetime(2023, 1, 2, 3, 4, 5)\n"
          "d.save(out)\n");
  EXPECT_THAT(on("document_info", R"({"path":"w.docx"})"),
              HasSubstr("UTC\nParagraphs: 2\nWord count: 4\nAuthor: Bo\nCreated: 2023-01-02 03:04:05"));

  // Twelve fields go past the ten names the answer lists, which leaves 12 - 10 = 2 for the closing
  // line.
  py_file("form.pdf",
          "from reportlab.pdfgen import canvas\nc = canvas.Canvas(out)\nc.setAuthor('Cy'); c.setTitle('Form')\n"
          "for i in range(12):\n  c.acroForm.textfield(name='f%d' % i, x=50, y=780 - i * 40, width=100, height=20)\n"
          "c.showPage(); c.save()\n");
  EXPECT_THAT(on("document_info", R"({"path":"form.pdf"})"),
              HasSubstr("UTC\nPages: 1\nEncrypted: No\nForm fields: 12\n"
                        "Fields: f0, f1, f2, f3, f4, f5, f6, f7, f8, f9\n  ... and 2 more\nAuthor: Cy\nTitle: Form"));

  // The copy needs the password "u" to open. ASSERT stops the test if qpdf fails, since the checks
  // below need the file.
  ASSERT_EQ(run_program({"qpdf", "--encrypt", "u", "o", "256", "--", (docs() / "form.pdf").string(),
                         (docs() / "locked.pdf").string()})
                .code,
            0);
  const std::string locked = on("document_info", R"({"path":"locked.pdf"})");
  EXPECT_THAT(locked, HasSubstr("UTC\n"));
  // The file facts still come first; the content error is added after them as a last line.
  EXPECT_THAT(locked, MatchesRegex("(.|\n)*\n\\(metadata extraction error: [^\n]+\\)")) << locked;

  // The size reaches to the furthest used row and column: B2 and C4 together give 4 rows by 3
  // columns. An empty sheet counts as 1 by 1.
  py_file("t.xlsx",
          "import openpyxl\nwb = openpyxl.Workbook(); ws = wb.active; ws.title = 'A'\n"
          "ws['C4'] = 1; ws['B2'] = 'x'\nwb.create_sheet('Empty')\nwb.save(out)\n");
  EXPECT_THAT(on("document_info", R"({"path":"t.xlsx"})"),
              HasSubstr("UTC\nSheet 'A': 4 rows x 3 cols\nSheet 'Empty': 1 rows x 1 cols"));

  std::ofstream(docs() / "broken.xlsx") << "no zip";
  EXPECT_THAT(on("document_info", R"({"path":"broken.xlsx"})"),
              MatchesRegex("(.|\n)*UTC\n\\(metadata extraction error: [^\n]+\\)"));
  EXPECT_EQ(on("document_info", R"({"path":"gone.pdf"})"), "Error: file not found: " + (docs() / "gone.pdf").string());
}

TEST_F(InspectToolsTest, ListDocumentsFiltersTheFolderItself) {
  // This has to run before the folder is created.
  EXPECT_EQ(call("list_documents", "{}"), "No documents folder found.");
  fs::create_directories(docs() / "sub");
  // 1536 bytes are 1.5 times 1024, hence the 1.5 KB below.
  std::ofstream(docs() / "b Q3.PDF") << std::string(1536, 'x');
  std::ofstream(docs() / "a.docx") << "x";
  // Neither the dot file nor the one in the subfolder is listed, so the count is 2.
  std::ofstream(docs() / ".hidden.pdf") << "x";
  std::ofstream(docs() / "sub" / "inner.pdf") << "x";
  EXPECT_THAT(call("list_documents", "{}"),
              MatchesRegex(R"(\*\*Documents\*\* \(2 files\):

- a\.docx  \(DOCX, 1 B, [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\)
- b Q3\.PDF  \(PDF, 1\.5 KB, [-0-9: ]+\))"));
  EXPECT_THAT(call("list_documents", R"({"search":"q3","format":"PDF"})"), HasSubstr("(1 files):\n\n- b Q3.PDF"));
  // The answer repeats the search trimmed and in lower case. In the first case the name would
  // match, but the PDF fails the docx filter.
  const std::vector<std::pair<std::string, std::string>> empty = {
      {R"({"search":" Q3 ","format":"docx"})", "No documents found matching 'q3' (docx)."},
      {R"({"search":"zzz"})", "No documents found matching 'zzz'."},
      {R"({"format":"md"})", "No documents found (md)."},
  };
  for (const auto& [args, answer] : empty) EXPECT_EQ(call("list_documents", args), answer) << args;
}

}  // namespace
}  // namespace vexo::skills
