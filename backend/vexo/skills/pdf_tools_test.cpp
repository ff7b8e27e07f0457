/*
 * These tests call the PDF tools by name and compare the answer text, then check the written files
 * with other programs: pypdf, qpdf and poppler's command-line tools. Inputs are drawn by reportlab
 * through Python scripts, so Python with both libraries must be installed. The fixture's helpers
 * share the documents folder: five_pages() writes s.pdf, op() reads it unless told otherwise, and
 * the tools put their output beside it under derived names. Steps within a test build on each
 * other, because a name taken by an earlier call changes the name the next call gets.
 */
#include <fstream>
#include <regex>

#include "vexo/skills/test_support.h"

// Fontconfig, which the text stamp reaches through Pango, keeps its caches until the process
// ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vexo::skills {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Whether a shared object whose file name starts so is mapped into the process.
bool mapped(const std::string& file_name) {
  // Linux lists the process's memory mappings here, one per line with the file's path at the end.
  // Where the file cannot be opened the loop does not run and the answer is false.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // The slash ties the match to the start of the file name, while the end stays open for a
    // version: "libqpdf.so" matches "/usr/lib/libqpdf.so.29" but not "/usr/lib/mylibqpdf.so".
    if (line.find("/" + file_name) != std::string::npos) return true;
  }
  return false;
}
// As the loader left the process, before any test ran.
const bool qpdf_mapped_at_start = mapped("libqpdf.so");

// Helpers that draw input PDFs, run the tools on them and read the results back. A test calls
// five_pages() before op() with its default file, since op() does not create s.pdf itself.
class PdfToolsTest : public DocumentsTest {
 protected:
  // A PDF drawn by reportlab: `script` draws on canvas `c` (pages ended with c.showPage()).
  fs::path make_pdf(const std::string& name, const std::string& script, const std::string& size = "A4") {
    // reportlab does not create missing folders, so the documents folder has to exist before the
    // script saves.
    fs::create_directories(docs());
    const fs::path file = docs() / name;
    // The script is pasted into Python source at the left margin, so its own lines must start
    // unindented. The path goes between single quotes and must not contain one. The size is a
    // Python expression: "letter" names the imported constant.
    const Ran r = python("from reportlab.pdfgen import canvas\nfrom reportlab.lib.pagesizes import A4, letter\n"
                         "c = canvas.Canvas('" + file.string() + "', pagesize=" + size + ")\n" + script + "\nc.save()\n");
    // EXPECT instead of ASSERT, because an ASSERT cannot be used in a function that returns a
    // value. A failed script is reported and the test goes on.
    EXPECT_EQ(r.code, 0) << script;
    return file;
  }
  std::string pypdf(const fs::path& file, const std::string& script) {
    // The script finds the opened reader in `r`. Python's print ends with a line feed, which is
    // why the expected strings end with one.
    const Ran r = python("from pypdf import PdfReader\nr = PdfReader('" + file.string() + "')\n" + script);
    EXPECT_EQ(r.code, 0) << script;
    return r.out;
  }
  std::string op(const std::string& operation, boost::json::object extra = {}, const std::string& file = "s.pdf") {
    // Path and operation are set after the extras, so they win over the same keys in `extra`.
    extra["path"] = (docs() / file).string();
    extra["operation"] = operation;
    return call("pdf_operations", std::move(extra));
  }
  fs::path five_pages() {
    // Each page carries its own number as text, which lets the tests tell from a result file which
    // source pages went into it.
    return make_pdf("s.pdf", "for n in range(1, 6):\n  c.drawString(100, 700, 'Page %d' % n); c.showPage()\n");
  }
};

TEST_F(PdfToolsTest, SplitTakesRangesAsWrittenAndWritesEmptyParts) {
  five_pages();
  // Each comma-separated part gives one file, with the blank after the comma ignored. A range is
  // named "pages", a single page "page". Page 9 lies past the end of the five pages, yet its file
  // is written, with no pages in it.
  EXPECT_EQ(op("split", {{"page_ranges", "2-3, 9"}}), "Split s.pdf into 2 file(s):\n- s_pages_2-3.pdf\n- s_page_9.pdf");
  EXPECT_EQ(pypdf(docs() / "s_pages_2-3.pdf", "print(len(r.pages), r.pages[0].extract_text().strip())\n"), "2 Page 2\n");
  EXPECT_EQ(pypdf(docs() / "s_page_9.pdf", "print(len(r.pages))\n"), "0\n");
  // A range that starts below 1 keeps its spelling in the file name but holds just the pages that
  // exist: 0-2 gives pages 1 and 2.
  op("split", {{"page_ranges", "0-2"}});
  EXPECT_EQ(pypdf(docs() / "s_pages_0-2.pdf", "print([p.extract_text().strip() for p in r.pages])\n"), "['Page 1', 'Page 2']\n");
  // Without page_ranges the document is split into one file per page.
  EXPECT_THAT(op("split"), StartsWith("Split s.pdf into 5 file(s):\n- s_page_1.pdf\n"));
  for (int n = 2; n <= 5; ++n) {
    const fs::path part = docs() / ("s_page_" + std::to_string(n) + ".pdf");
    EXPECT_EQ(pypdf(part, "print([p.extract_text().strip() for p in r.pages])\n"), "['Page " + std::to_string(n) + "']\n") << part;
  }
  // s_page_1.pdf is taken by the split before, so this one becomes s_page_1-2.pdf. The failing
  // call below then writes its page 1 as s_page_1-3.pdf before it reaches "x".
  EXPECT_THAT(op("split", {{"page_ranges", "each"}}), HasSubstr("- s_page_1-2.pdf"));
  EXPECT_THAT(op("split", {{"page_ranges", "1,x"}}), StartsWith("Error during split: invalid page number 'x'"));
  EXPECT_TRUE(fs::exists(docs() / "s_page_1-3.pdf")) << "parts written before the bad one stay";
  // Split parts are not registered as documents, even after several successful splits.
  EXPECT_TRUE(rows().empty());
}

TEST_F(PdfToolsTest, RotateEncryptAndDecrypt) {
  five_pages();
  EXPECT_EQ(op("rotate", {{"angle", 45}}), "Error: angle must be 90, 180, or 270.");
  // The defaults are a quarter turn and every page. The output name is the source name plus
  // "_rotated".
  EXPECT_THAT(op("rotate"), StartsWith("Rotated all pages by 90° in s.pdf\nSaved to: `" + (docs() / "s_rotated.pdf").string() + "`"));
  EXPECT_EQ(pypdf(docs() / "s_rotated.pdf", "print([p.rotation for p in r.pages])\n"), "[90, 90, 90, 90, 90]\n");
  // Pages count from 1. Page 4 is listed twice but turned once, since two turns of 180° would
  // bring it back to 0, and page 99 does not exist and is passed over. The answer still repeats
  // the list as given.
  EXPECT_THAT(op("rotate", {{"angle", 180}, {"pages", boost::json::array{2, 4, 4, 99}}}), StartsWith("Rotated pages [2, 4, 4, 99] by 180° in s.pdf"));
  EXPECT_EQ(pypdf(docs() / "s_rotated-2.pdf", "print([p.rotation for p in r.pages])\n"), "[0, 180, 0, 180, 0]\n");

  EXPECT_EQ(op("encrypt"), "Error: 'password' is required for encryption.");
  EXPECT_THAT(op("encrypt", {{"password", "pw"}}), StartsWith("Encrypted s.pdf with password protection.\nSaved to: `"));
  // The qpdf program reports on the file independently: revision 6 with AESv3 is the 256-bit AES
  // scheme.
  const Ran shown = run_program({"qpdf", "--show-encryption", "--password=pw", (docs() / "s_encrypted.pdf").string()});
  EXPECT_THAT(shown.out, HasSubstr("R = 6"));
  EXPECT_THAT(shown.out, HasSubstr("AESv3"));
  EXPECT_EQ(op("decrypt", {{"password", "nope"}}, "s_encrypted.pdf"), "Error: incorrect password.");
  EXPECT_THAT(op("decrypt", {{"password", "pw"}}, "s_encrypted.pdf"), StartsWith("Decrypted s_encrypted.pdf.\nSaved to: `"));
  EXPECT_EQ(pypdf(docs() / "s_encrypted_decrypted.pdf", "print(r.is_encrypted, len(r.pages))\n"), "False 5\n");
  // A file without encryption gets a plain answer instead of an error, and no copy is written.
  EXPECT_EQ(op("decrypt", {{"password", "pw"}}), "s.pdf is not encrypted.");
  EXPECT_FALSE(fs::exists(docs() / "s_decrypted.pdf"));
  // The other operations take no password here, so an encrypted input fails while the operation
  // runs and the error carries the operation's name.
  EXPECT_THAT(op("rotate", {}, "s_encrypted.pdf"), StartsWith("Error during rotate: "));

  // Answers are compared by their beginning, because two of them end with a path. "Shred" comes
  // back as "shred": the operation is lower-cased before it is looked up.
  const struct {
    boost::json::object args;
    const char* answer;
  } cases[] = {
      {{{"operation", "split"}}, "Error: 'path' is required."},
      {{{"path", (docs() / "s.pdf").string()}}, "Error: 'operation' is required."},
      {{{"path", (docs() / "s.pdf").string()}, {"operation", "Shred"}}, "Error: unknown operation 'shred'. Supported: split, rotate, encrypt, decrypt, watermark."},
      {{{"path", (docs() / "missing.pdf").string()}, {"operation", "split"}}, "Error: file not found: "},
      {{{"path", (docs() / "s.pdf").string()}, {"operation", "watermark"}}, "Error: provide 'watermark_text' or 'watermark_pdf'."},
      {{{"path", (docs() / "s.pdf").string()}, {"operation", "watermark"}, {"watermark_pdf", (docs() / "none.pdf").string()}}, "Error: watermark PDF not found: "},
  };
  for (const auto& c : cases) EXPECT_THAT(call("pdf_operations", c.args), StartsWith(c.answer)) << boost::json::serialize(c.args);
  // The file really exists, so the refusal comes from the check of the file type and not from the
  // one for missing files.
  halvo::testing::write_file(docs() / "t.txt", "x");
  EXPECT_EQ(call("pdf_operations", boost::json::object{{"path", (docs() / "t.txt").string()}, {"operation", "split"}}),
            "Error: this tool only works with PDF files.");
}

TEST_F(PdfToolsTest, QpdfIsMappedOnlyOnceAPdfOperationRuns) {
  // Uses the value taken during static initialisation. Asking now would prove nothing, since an
  // earlier test in the same process may already have loaded the library.
  EXPECT_FALSE(qpdf_mapped_at_start) << "qpdf is linked in";
  five_pages();
  EXPECT_THAT(op("rotate"), StartsWith("Rotated all pages by 90"));
  // The operations live in a shared object of their own, and loading it brings in libqpdf as well.
  EXPECT_TRUE(mapped("libhalvo_pdf_ops.so"));
  EXPECT_TRUE(mapped("libqpdf.so"));
}

// Letter is 612 x 792 points and A4 about 595.3 x 841.9. A stamp centred on each page's own area
// would sit at (306, 396) and (297.6, 421), well beyond the 1 point allowed between the two pages
// below.
TEST_F(PdfToolsTest, TheStampSitsOnTheA4AreaFromTheLowerLeftCorner) {
  make_pdf("letter.pdf", "c.drawString(72, 72, 'body'); c.showPage()\n", "letter");
  make_pdf("a4.pdf", "c.drawString(72, 72, 'body'); c.showPage()\n", "A4");
  for (const char* f : {"letter.pdf", "a4.pdf"}) {
    EXPECT_THAT(op("watermark", {{"watermark_text", "DRAFT"}, {"opacity", 0.3}}, f), StartsWith(std::string("Added watermark to ") + f + " (1 pages)\nSaved to: `"));
  }
  // The word's box measured from the lower-left corner is the same on both pages.
  const auto box = [&](const std::string& file, double height) {
    // The turned letters come as words of their own: their union is the stamp's box.
    const Ran r = run_program({"pdftotext", "-bbox", (docs() / file).string(), "-"});
    const std::regex word("xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]+)</word>");
    // The box starts inside out, so the first word found sets all four edges.
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), word), end; it != end; ++it) {
      // The page's own text is skipped, which leaves the words of the stamp.
      if ((*it)[5] == "body") continue;
      x0 = std::min(x0, std::stod((*it)[1])), y0 = std::min(y0, std::stod((*it)[2]));
      x1 = std::max(x1, std::stod((*it)[3])), y1 = std::max(y1, std::stod((*it)[4]));
    }
    // Fails when no stamp word was found, because the edges then keep their starting values.
    EXPECT_LT(x0, x1) << r.out;
    // pdftotext measures y downwards from the top edge, so the page height minus the centre gives
    // the distance from the bottom.
    return std::array<double, 2>{(x0 + x1) / 2, height - (y0 + y1) / 2};
  };
  const auto on_letter = box("letter_watermarked.pdf", 792), on_a4 = box("a4_watermarked.pdf", 841.89);
  EXPECT_NEAR(on_letter[0], on_a4[0], 1);
  EXPECT_NEAR(on_letter[1], on_a4[1], 1);
  // Half of A4 is 297.6 by 421 points. The tolerance is wide here because the words' boxes only
  // roughly frame the turned letters.
  EXPECT_NEAR(on_a4[0], 297.6, 25);
  EXPECT_NEAR(on_a4[1], 421, 25);
  EXPECT_THAT(run_program({"pdftotext", (docs() / "letter_watermarked.pdf").string(), "-"}).out, HasSubstr("body"));
  // Another PDF's first page as the overlay.
  EXPECT_THAT(op("watermark", {{"watermark_pdf", (docs() / "a4.pdf").string()}}, "letter.pdf"), StartsWith("Added watermark to letter.pdf (1 pages)"));
}

TEST_F(PdfToolsTest, FormsAreListedFilledAndXfaRefused) {
  const fs::path form = make_pdf("form.pdf",
                                 "f = c.acroForm\n"
                                 "f.textfield(name='name', x=100, y=700, width=200, height=20, value='')\n"
                                 "f.checkbox(name='agree', x=100, y=650, checked=False)\n"
                                 "f.textfield(name='city', x=100, y=600, width=200, height=20, value='Paris')\n"
                                 "c.showPage()\n");
  // With no values to fill, the tool lists the fields. The empty text field shows no value, while
  // an unticked box shows its state name, "/Off".
  EXPECT_EQ(call("fill_pdf_form", boost::json::object{{"path", form.string()}, {"fields", boost::json::object{}}}),
            "**Form fields in form.pdf** (3 fields):\n\n- `name` (Text)\n- `agree` (Checkbox/Radio) = \"/Off\"\n- `city` (Text) = \"Paris\"");
  // The count in the answer is of the entries passed in: "nobody" matches no field of the form but
  // is counted. City is not mentioned and keeps its value.
  const std::string filled = call("fill_pdf_form", boost::json::object{
      {"path", form.string()}, {"fields", boost::json::object{{"name", "Ann"}, {"agree", true}, {"nobody", "x"}}}});
  EXPECT_THAT(filled, StartsWith("Filled 3 field(s) in form.pdf\nSaved to: `" + (docs() / "form_filled.pdf").string() + "`\n\n\n🌐PREVIEW:"));
  // A JSON true selects the checkbox's own "on" state, which is /Yes in this form.
  EXPECT_EQ(pypdf(docs() / "form_filled.pdf", "f = r.get_fields()\nprint(f['name']['/V'], f['agree']['/V'], f['city']['/V'])\n"), "Ann /Yes Paris\n");
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"form_filled", "pdf"}}));

  // The XFA entry is an empty array: its presence alone is enough for the refusal.
  ASSERT_EQ(python("from pypdf import PdfReader, PdfWriter\nfrom pypdf.generic import NameObject, ArrayObject\n"
                   "r = PdfReader('" + form.string() + "')\nw = PdfWriter()\nw.clone_reader_document_root(r)\n"
                   "w._root_object['/AcroForm'][NameObject('/XFA')] = ArrayObject()\nw.write('" + (docs() / "xfa.pdf").string() + "')\n").code, 0);
  EXPECT_THAT(call("fill_pdf_form", boost::json::object{{"path", (docs() / "xfa.pdf").string()}}),
              StartsWith("Error: this PDF uses XFA forms, which are not supported."));
  five_pages();
  EXPECT_EQ(call("fill_pdf_form", boost::json::object{{"path", (docs() / "s.pdf").string()}}), "No fillable form fields found in s.pdf.");
}

TEST_F(PdfToolsTest, ScannedPagesAreRecognised) {
  // A scan of our own: a rendered page of text put back as a picture.
  make_pdf("text.pdf", "c.setFont('Helvetica', 28); c.drawString(72, 700, 'Quarterly revenue grew'); c.showPage()\n");
  // pdftoppm appends the page number to the given prefix, so the single page ends up in
  // scan-1.png.
  ASSERT_EQ(run_program({"pdftoppm", "-r", "150", "-png", (docs() / "text.pdf").string(), (dir_.path() / "scan").string()}).code, 0);
  make_pdf("scan.pdf", "c.drawImage('" + (dir_.path() / "scan-1.png").string() + "', 0, 0, width=A4[0], height=A4[1]); c.showPage()\n");
  const std::string answer = call("ocr_pdf", boost::json::object{{"path", (docs() / "scan.pdf").string()}});
  EXPECT_THAT(answer, StartsWith("📄 OCR result from scan.pdf ("));
  EXPECT_THAT(answer, HasSubstr("--- Page 1 ---\nQuarterly revenue grew"));
  // A page that does not exist gives an empty result, not an error.
  EXPECT_EQ(call("ocr_pdf", boost::json::object{{"path", (docs() / "scan.pdf").string()}, {"pages", boost::json::array{7}}}),
            "📄 OCR result from scan.pdf (0 chars):\n\n");
  EXPECT_EQ(call("ocr_pdf", boost::json::object{{"path", (docs() / "scan.pdf").string()}, {"language", "eng;rm"}}), "Error: invalid language code");

  make_pdf("many.pdf", "for n in range(60):\n  c.setPageSize((120, 60)); c.drawString(10, 20, 'p%d' % n); c.showPage()\n");
  const std::string many = call("ocr_pdf", boost::json::object{{"path", (docs() / "many.pdf").string()}});
  // Each page heading holds six dashes, so 50 recognised pages give at least 50 x 6 = 300.
  EXPECT_EQ(std::count(many.begin(), many.end(), '-') >= 300, true);
  EXPECT_THAT(many, HasSubstr("--- Page 50 ---"));
  EXPECT_THAT(many, Not(HasSubstr("--- Page 51 ---")));
  EXPECT_THAT(many, HasSubstr("(showing first 50 of 60 pages — specify pages for more)"));
}

TEST_F(PdfToolsTest, RuledTablesComeOutAsCsvXlsxOrJson) {
  // A reportlab grid: a header and two rows, one empty cell.
  const fs::path t = make_pdf("t.pdf",
                              "from reportlab.platypus import Table, TableStyle\n"
                              "tb = Table([['Name', 'Qty'], ['Apple, red', '3'], ['Pear', '']])\n"
                              "tb.setStyle(TableStyle([('GRID', (0, 0), (-1, -1), 0.5, (0, 0, 0))]))\n"
                              "w, h = tb.wrapOn(c, 400, 400); tb.drawOn(c, 100, 600)\nc.drawString(100, 400, 'not in a table')\nc.showPage()\n");
  // Calls the table tool on t.pdf with any further arguments. Repeated calls meet the files of the
  // earlier ones.
  const auto extract = [&](boost::json::object extra) {
    extra["path"] = t.string();
    return call("extract_pdf_tables", std::move(extra));
  };
  EXPECT_EQ(extract({}), "Extracted 1 table(s) (3 rows) from t.pdf\nSaved to: `" + (docs() / "t_tables.csv").string() + "`");
  // Each table is a heading record, its rows and an empty record, with CRLF line ends. The empty
  // cell leaves nothing after its comma, and the text drawn outside the grid does not appear.
  EXPECT_EQ(halvo::testing::read_file(docs() / "t_tables.csv"), "\"# Page 1, Table 1\"\r\nName,Qty\r\n\"Apple, red\",3\r\nPear,\r\n\r\n");
  EXPECT_THAT(extract({}), HasSubstr("t_tables-2.csv"));
  // JSON is returned in the answer itself: output_path is ignored and no file appears. The empty
  // cell is null here.
  EXPECT_EQ(extract({{"output_format", "json"}, {"output_path", (docs() / "never.csv").string()}}),
            "Found 1 table(s) in t.pdf:\nPage 1, Table 1: 3 rows x 2 cols\n\n```json\n[\n  {\n    \"page\": 1,\n    \"table_index\": 1,\n"
            "    \"data\": [\n      [\n        \"Name\",\n        \"Qty\"\n      ],\n      [\n        \"Apple, red\",\n        \"3\"\n      ],\n"
            "      [\n        \"Pear\",\n        null\n      ]\n    ]\n  }\n]\n```");
  EXPECT_FALSE(fs::exists(docs() / "never.csv"));
  EXPECT_THAT(extract({{"output_format", "xlsx"}}), HasSubstr("t_tables.xlsx"));
  // An xlsx file is a zip archive, so the sheet name and the shared strings can be read straight
  // from its XML parts.
  const Ran book = python("import zipfile\nz = zipfile.ZipFile('" + (docs() / "t_tables.xlsx").string() + "')\n"
                          "w = z.read('xl/workbook.xml').decode(); print('P1_T1' in w, w.count('<sheet '))\n"
                          "print('Apple, red' in z.read('xl/sharedStrings.xml').decode())\n");
  EXPECT_EQ(book.out, "True 1\nTrue\n");
  EXPECT_EQ(extract({{"pages", boost::json::array{5}}}), "No tables found in t.pdf.");
  // Three files were written and three rows registered. The JSON answer and the search that found
  // nothing add none.
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"t_tables", "csv"}, {"t_tables-2", "csv"}, {"t_tables", "xlsx"}}));

  // (the record holds a comma, so it is quoted)
  // A table of our own renderer (borders drawn as thin filled boxes).
  call("create_document", boost::json::object{{"title", "grid"}, {"content", "| A | B |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n"}});
  EXPECT_THAT(call("extract_pdf_tables", boost::json::object{{"path", (docs() / "grid.pdf").string()}}),
              StartsWith("Extracted 1 table(s) (3 rows) from grid.pdf"));
  EXPECT_EQ(halvo::testing::read_file(docs() / "grid_tables.csv"), "\"# Page 1, Table 1\"\r\nA,B\r\n1,2\r\n3,4\r\n\r\n");
}

}  // namespace
}  // namespace vexo::skills
