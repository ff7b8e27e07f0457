/*
 * Exercises the convert_document and merge_documents tools end to end on real files. Each test
 * writes its sources into the documents folder, calls a tool, and checks both the answer text and
 * the file produced. Word files are built and inspected through python-docx scripts, PDFs through
 * command-line programs. The tests therefore need Python with its document libraries, pdftotext,
 * pdfimages, LibreOffice and an installed Chromium icon.
 */
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vexo/skills/html_convert.h"
#include "vexo/skills/office/base64.h"
#include "vexo/skills/office/markdown_html.h"
#include "vexo/skills/test_support.h"

namespace vexo::skills {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Adds helpers that turn short Python snippets into Word fixtures and into readable facts about a
// result, so the expectations can be plain strings.
class ConvertMergeTest : public DocumentsTest {
 protected:
  // The script works on an open document named d, with Inches imported; the save call is appended
  // after it. The path goes into a single-quoted Python string, so it must not contain a quote. A
  // failing script is reported with its text, but the path is returned all the same.
  fs::path make_docx(const std::string& name, const std::string& script) {
    fs::create_directories(docs());
    const fs::path file = docs() / name;
    const Ran r = python("import docx\nfrom docx.shared import Inches\nd = docx.Document()\n" + script + "\nd.save('" +
                         file.string() + "')\n");
    EXPECT_EQ(r.code, 0) << script;
    return file;
  }
  // Opens the file as d, runs the script and returns what it printed, including the newline of
  // each print; expected strings therefore end in one.
  std::string read(const fs::path& file, const std::string& script) {
    const Ran r = python("import docx\nd = docx.Document('" + file.string() + "')\n" + script);
    EXPECT_EQ(r.code, 0) << script;
    return r.out;
  }
  // Returns the tool's answer, which carries errors as text too, so callers can match success and
  // failure alike.
  std::string convert(const fs::path& file, const std::string& target) {
    return call("convert_document", boost::json::object{{"path", file.string()}, {"target_format", target}});
  }
};

// Follows one document through several formats, with later steps using the files made by earlier
// ones, and then goes through the refusals.
TEST_F(ConvertMergeTest, ConversionsNameTheirOutputsAndKeepTheDocumentsShape) {
  fs::create_directories(docs());
  halvo::testing::write_file(docs() / "notes.md", "# Notes\n\nSome *text*.");
  EXPECT_THAT(convert(docs() / "notes.md", "html"),
              MatchesRegex("Document converted: \\*\\*notes\\.md\\*\\* → \\*\\*notes\\.html\\*\\*\nFormat: \\.md → HTML\nPath: `.*notes\\.html`\n\n\n🌐PREVIEW:.*🌐"));
  office::HtmlPage page;
  // The written page must equal the Markdown writer's own output, with the file's stem as title
  // and default page settings.
  EXPECT_EQ(halvo::testing::read_file(docs() / "notes.html"), office::markdown_to_html("# Notes\n\nSome *text*.", "notes", page));

  halvo::testing::write_file(docs() / "t.html", "<h2>Title</h2><p>Hello <strong>you</strong></p>");
  convert(docs() / "t.html", "md");
  EXPECT_EQ(halvo::testing::read_file(docs() / "t.md"), "## Title\nHello **you**");

  make_docx("report.docx", "d.add_heading('Report', 1)\nd.add_paragraph('Body of the report')\n");
  // Occupies the natural output name; the conversion must then pick report-2.pdf. The content is
  // irrelevant, as only the name matters.
  halvo::testing::write_file(docs() / "report.pdf", "%PDF-1.4 taken");
  EXPECT_THAT(convert(docs() / "report.docx", "pdf"), HasSubstr("**report-2.pdf**\nFormat: .docx → PDF\n"));
  // Reads the text back out of the PDF, which shows that the page holds real text and not just
  // that a file was made.
  EXPECT_THAT(run_program({"pdftotext", (docs() / "report-2.pdf").string(), "-"}).out, HasSubstr("Body of the report"));
  EXPECT_THAT(convert(docs() / "report.docx", "md"), HasSubstr("Format: .docx → MD"));
  // From here the source is the PDF made above, so the expected phrase has passed through two
  // conversions.
  EXPECT_THAT(convert(docs() / "report-2.pdf", "md"), HasSubstr("Format: PDF → MD (text only, formatting not preserved)\n"));
  EXPECT_THAT(halvo::testing::read_file(docs() / "report-2.md"), HasSubstr("Body of the report"));
  EXPECT_THAT(convert(docs() / "report-2.pdf", "docx"), HasSubstr("report-2.docx"));
  EXPECT_THAT(read(docs() / "report-2.docx", "print([p.text for p in d.paragraphs])\n"), HasSubstr("'Body of the report'"));

  // A PDF without text: the OCR hint. Our own blank page.
  ASSERT_EQ(python("from reportlab.pdfgen import canvas\nc = canvas.Canvas('" + (docs() / "scan.pdf").string() +
                   "')\nc.rect(100, 100, 50, 50, fill=1)\nc.save()\n").code, 0);
  // Answers are matched by their beginning, because the missing-file message goes on after the
  // part given here.
  const struct {
    boost::json::object args;
    const char* answer;
  } cases[] = {
      {{{"path", (docs() / "scan.pdf").string()}, {"target_format", "md"}}, "Error: no extractable text in this PDF. Try ocr_pdf for scanned documents."},
      {{{"path", (docs() / "scan.pdf").string()}, {"target_format", "pdf"}}, "Error: PDF→PDF conversion is not supported. Use pdf_operations for split/rotate/watermark."},
      {{{"path", (docs() / "notes.md").string()}, {"target_format", "odt"}}, "Error: unsupported target format 'odt'. Supported: pdf, docx, html, md"},
      {{{"path", ""}, {"target_format", "md"}}, "Error: 'path' is required."},
      {{{"path", (docs() / "notes.md").string()}}, "Error: 'target_format' is required."},
      {{{"path", (docs() / "gone.md").string()}, {"target_format", "md"}}, "Error: file not found: "},
  };
  for (const auto& c : cases) EXPECT_THAT(call("convert_document", c.args), StartsWith(c.answer)) << boost::json::serialize(c.args);
  // The file has to exist, so that the answer concerns its format and not a missing path.
  halvo::testing::write_file(docs() / "deck.pptx", "PK");
  EXPECT_EQ(convert(docs() / "deck.pptx", "pdf"), "Error: unsupported source format '.pptx'.");
}

// Converts a page whose pictures point to places the converter must not read, and then one whose
// pictures it may embed. The listener on the loopback interface records whether the remote picture
// was requested.
TEST_F(ConvertMergeTest, HtmlToWordFetchesNothingAndTakesOnlyLocalOrInlinePictures) {
  LoopbackListener listener;
  fs::create_directories(docs());
  // A real PNG from the system, used below both as a file beside the page and as inline data.
  fs::copy_file("/usr/share/icons/hicolor/16x16/apps/chromium.png", docs() / "ok.png");
  const std::string png = halvo::testing::read_file(docs() / "ok.png");
  // The three pictures try an absolute path, a web address and a path climbing out of the folder.
  // The title, style and script must not appear as paragraphs either.
  halvo::testing::write_file(docs() / "page.html",
                             "<html><head><title>T</title><style>p{}</style><script>x()</script></head><body>"
                             "<h1>Head</h1><p>A <b>bold</b> <a href=\"https://example.org\">link</a></p>"
                             "<img src=\"/etc/hostname\" alt=\"host\"><img src=\"http://127.0.0.1:" + listener.port() +
                                 "/a.png\" alt=\"remote\"><img src=\"../../../etc/passwd\" alt=\"climb\">"
                             "<ul><li>one</li><li>two</li></ul><table><tr><th>k</th><th>v</th></tr><tr><td>a</td><td>1</td></tr></table>"
                             "</body></html>");
  EXPECT_THAT(convert(docs() / "page.html", "docx"), HasSubstr("Format: .html → DOCX"));
  // Each refused picture leaves its alternative text, hence "hostremoteclimb" and no inline
  // shapes. The link is kept as an external relationship: it is recorded in the document, not
  // followed.
  EXPECT_EQ(read(docs() / "page.docx",
                 "print([(p.style.name, p.text) for p in d.paragraphs])\nprint(len(d.inline_shapes), [[c.text for c in r.cells] for r in d.tables[0].rows])\n"
                 "print('w:hyperlink' in d.paragraphs[1]._p.xml, [r.target_ref for r in d.part.rels.values() if r.is_external])\n"),
            // (python-docx leaves text inside hyperlinks out of a paragraph's text)
            "[('Heading 1', 'Head'), ('Normal', 'A bold '), ('Normal', 'hostremoteclimb'), ('List Bullet', 'one'), ('List Bullet', 'two')]\n"
            "0 [['k', 'v'], ['a', '1']]\nTrue ['https://example.org']\n");
  EXPECT_FALSE(listener.reached());

  // A file next to the page and a data URI are both accepted, so two pictures are expected.
  halvo::testing::write_file(docs() / "pics.html", "<p><img src=\"ok.png\" alt=\"local\"><img src=\"data:image/png;base64," +
                                                       office::base64_encode(png) + "\" alt=\"inline\"></p>");
  convert(docs() / "pics.html", "docx");
  EXPECT_EQ(read(docs() / "pics.docx", "print(len(d.inline_shapes))\n"), "2\n");
}

// Merges Word files with Word files, then a Word file with Markdown, and ends with the refusals.
// The first kind keeps the page setup of the first document, the second does not.
TEST_F(ConvertMergeTest, BodyMergeKeepsOrderPicturesListsAndTheFirstsMargins) {
  fs::copy_file("/usr/share/icons/hicolor/16x16/apps/chromium.png", dir_.path() / "pic.png");
  const std::string pic = (dir_.path() / "pic.png").string();
  // Only the first document gets a 2-inch margin, so the result shows whose layout won. Each file
  // also has its own style name, which tells whether all the styles were carried over.
  for (const char* n : {"a", "b", "c"}) {
    make_docx(std::string(n) + ".docx",
              std::string("d.sections[0].left_margin = Inches(") + (n[0] == 'a' ? "2" : "0.5") + ")\n"
              "d.add_heading('Doc " + n + "', 1)\nd.add_paragraph('item " + n + "1', style='List Number')\n"
              "d.add_paragraph('item " + n + "2', style='List Number')\nd.add_picture('" + pic + "')\n"
              "p = d.add_paragraph('with note'); p.style = d.styles.add_style('Own " + n + "', 1)\n");
  }
  const std::string answer = call("merge_documents", boost::json::object{
      {"paths", boost::json::array{(docs() / "a.docx").string(), (docs() / "b.docx").string(), (docs() / "c.docx").string()}},
      {"output_filename", "joined"}});
  EXPECT_THAT(answer, StartsWith("Documents merged: a.docx, b.docx, c.docx → **joined.docx**\nFormat: DOCX\nPath: `"));
  // Expects three pictures, the first file's margin and a single section. The two page breaks are
  // those between three documents. Blank paragraphs, such as those holding pictures, are filtered
  // out of the text list.
  EXPECT_EQ(read(docs() / "joined.docx",
                 "print([p.text for p in d.paragraphs if p.text.strip()])\n"
                 "print(len(d.inline_shapes), d.sections[0].left_margin.inches, len(d.sections))\n"
                 "print(sorted(s.name for s in d.styles if s.name.startswith('Own')))\n"
                 "print(sum(1 for p in d.paragraphs if 'w:br w:type=\"page\"' in p._p.xml))\n"),
            "['Doc a', 'item a1', 'item a2', 'with note', 'Doc b', 'item b1', 'item b2', 'with note', 'Doc c', 'item c1', 'item c2', 'with note']\n"
            "3 2.0 1\n['Own a', 'Own b', 'Own c']\n2\n");

  // Numbered lists of our own writer keep numbering of their own, defined in the result.
  for (const char* n : {"n1", "n2"}) {
    // Each file has two lists, as the paragraph between them ends the first: two items, then one
    // that starts again at 1.
    call("create_document", boost::json::object{{"title", n}, {"content", "1. first\n2. second\n\ntext\n\n1. again"}, {"format", "docx"}});
  }
  call("merge_documents", boost::json::object{{"paths", boost::json::array{(docs() / "n1.docx").string(), (docs() / "n2.docx").string()}},
                                              {"output_filename", "lists"}});
  // Two files with three items each make 6 numbered paragraphs, and two lists each make 4 distinct
  // numbering ids. The last value checks that every id used is defined in the merged file.
  EXPECT_EQ(read(docs() / "lists.docx",
                 "nums = [p._p.pPr.numPr.numId.val for p in d.paragraphs if p._p.pPr is not None and p._p.pPr.numPr is not None]\n"
                 "defined = set(n.numId for n in d.part.numbering_part.numbering_definitions._numbering.num_lst)\n"
                 "print(len(nums), len(set(nums)), set(nums) <= defined)\n"),
            "6 4 True\n");
  // Has LibreOffice open the merged file as a second reader. The profile lives in the test's own
  // folder, so the run does not share a user's profile or its lock.
  const Ran lo = run_program({"soffice", "-env:UserInstallation=file://" + (dir_.path() / "lo").string(), "--headless",
                              "--convert-to", "pdf", "--outdir", (dir_.path() / "out").string(), (docs() / "joined.docx").string()},
                             std::chrono::seconds(240));
  EXPECT_TRUE(fs::exists(dir_.path() / "out" / "joined.pdf")) << lo.out;
  EXPECT_EQ(run_program({"pdfimages", "-list", (dir_.path() / "out" / "joined.pdf").string()}).out.size() > 0, true);

  // Mixed sources go through HTML into a new document.
  halvo::testing::write_file(docs() / "m.md", "| x | y |\n|---|---|\n| 1 | 2 |\n\n```\ncode\n```\n");
  EXPECT_THAT(call("merge_documents", boost::json::object{{"paths", boost::json::array{(docs() / "a.docx").string(), (docs() / "m.md").string()}},
                                                          {"output_filename", "mixed"}, {"page_break", false}}),
              HasSubstr("**mixed.docx**"));
  // The margin is 1 inch and not the first file's 2, since the result is a new document; the
  // Markdown table arrives as a real table.
  EXPECT_EQ(read(docs() / "mixed.docx", "print(d.sections[0].left_margin.inches, len(d.tables))\n"), "1.0 1\n");

  // Must exist, so that the first case below is refused for its format and not as missing.
  halvo::testing::write_file(docs() / "b.pdf", "%PDF-1.4");
  const struct {
    boost::json::object args;
    const char* answer;
  } cases[] = {
      {{{"paths", boost::json::array{(docs() / "a.docx").string(), (docs() / "b.pdf").string()}}, {"output_filename", "x"}},
       "Error: unsupported format '.pdf' for merging: b.pdf"},
      {{{"paths", boost::json::array{(docs() / "a.docx").string()}}, {"output_filename", "x"}}, "Error: at least 2 document paths are required."},
      {{{"paths", boost::json::array{(docs() / "a.docx").string(), (docs() / "b.docx").string()}}}, "Error: 'output_filename' is required."},
      {{{"paths", boost::json::array{(docs() / "a.docx").string(), (docs() / "b.docx").string()}}, {"output_filename", "x"}, {"format", "odt"}},
       "Error: unsupported format 'odt'. Use 'docx' or 'pdf'."},
      {{{"paths", boost::json::array{(docs() / "a.docx").string(), (docs() / "zz.docx").string()}}, {"output_filename", "x"}},
       "Error: file not found: "},
  };
  for (const auto& c : cases) EXPECT_THAT(call("merge_documents", c.args), StartsWith(c.answer)) << boost::json::serialize(c.args);
  // Every refused call that named "x" must have stopped before writing an output.
  EXPECT_FALSE(fs::exists(docs() / "x.docx"));
}

}  // namespace
}  // namespace vexo::skills
