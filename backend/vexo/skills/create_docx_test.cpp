/*
 * Creates DOCX files through create_document and reads them back with python-docx, whose printed
 * output is compared as text, so the tests see styles, runs and section settings as another
 * program does. One helper writes a document and another runs a script on it by file name. The
 * last test has LibreOffice convert each DOCX in the directory, as a check that the files open
 * outside python-docx too.
 */
#include <set>

#include "vexo/skills/office/markdown_docx.h"
#include "vexo/skills/test_support.h"

namespace vexo::skills {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every DOCX of `dir` converted by LibreOffice in one call: the names that gave a PDF.
std::set<std::string> libreoffice_converts(const fs::path& dir, const fs::path& work) {
  std::vector<std::string> argv = {"soffice", "-env:UserInstallation=file://" + (work / "lo-profile").string(),
                                   "--headless", "--convert-to", "pdf", "--outdir", (work / "lo-out").string()};
  std::vector<std::string> names;
  // The directory may hold other files, and the output goes to a separate directory so that
  // results don't mix with the input.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".docx") argv.push_back(e.path().string());
  }
  // The exit code isn't looked at; the files found afterwards decide. One start of LibreOffice
  // handles all the documents, hence the long time limit.
  run_program(argv, std::chrono::seconds(240));
  std::set<std::string> out;
  std::error_code ec;
  // If nothing was converted, the output directory may not exist. With the error code the loop
  // then runs zero times and the result is empty, where the other form would throw.
  for (const auto& e : fs::directory_iterator(work / "lo-out", ec)) {
    if (fs::file_size(e.path()) > 0) out.insert(e.path().stem().string());
  }
  return out;
}

class CreateDocxTest : public DocumentsTest {
 protected:
  // python-docx's view of a file: `script` runs with `d` the opened document.
  std::string docx(const std::string& name, const std::string& script) {
    const Ran r = python("import docx, sys\nd = docx.Document(sys.argv[1] if len(sys.argv) > 1 else '" +
                         (docs() / name).string() + "')\n" + script);
    EXPECT_EQ(r.code, 0) << script;
    return r.out;
  }
  // The three keys are set after `extra` has come in, so they replace entries of the same name
  // there. `extra` is a copy and can be changed and moved from.
  std::string create(const std::string& title, const std::string& content, boost::json::object extra = {}) {
    extra["title"] = title;
    extra["content"] = content;
    extra["format"] = "docx";
    return call("create_document", std::move(extra));
  }
};

TEST_F(CreateDocxTest, MarkdownLinesBecomeStyledParagraphsTablesAndCode) {
  EXPECT_THAT(create("Plan", "Intro text"), StartsWith("Document created: **Plan.docx**"));
  EXPECT_EQ(docx("Plan.docx", "print([(p.style.name, p.text) for p in d.paragraphs])"),
            "[('Heading 1', 'Plan'), ('Normal', 'Intro text')]\n");

  // Blocks follow each other partly without blank lines, so each has to be recognised by its own
  // first characters. The level-five heading stays plain text with its marks, and the code fence
  // is never closed yet still gives a code paragraph.
  create("Body", "## Second\n\n| Name | Qty |\n| :--- | ---: |\n| A | 2 |\n\n##### Deep\n\n- one **bold** `code`\n"
                 "1. first\n2. second\n\nplain\n\n1. again\n> quoted *it*\n---\n[TOC]\n```python\nx = 1\n  y = 2\n");
  // Table cells aren't part of d.paragraphs, so "##### Deep" comes right after "Second". The
  // separator row isn't counted either, which leaves two rows. None for bold means that the run
  // sets nothing itself.
  EXPECT_EQ(docx("Body.docx",
                 "print([(p.style.name, p.text) for p in d.paragraphs[:4]])\n"
                 "t = d.tables[0]\n"
                 "print(t.style.name, len(t.rows), len(t.columns), [c.text for c in t.rows[0].cells], [c.text for c in t.rows[1].cells])\n"
                 "print([r.bold for c in t.rows[0].cells for r in c.paragraphs[0].runs], [r.bold for c in t.rows[1].cells for r in c.paragraphs[0].runs])\n"),
            "[('Heading 1', 'Body'), ('Heading 2', 'Second'), ('Normal', '##### Deep'), ('List Bullet', 'one bold code')]\n"
            "Table Grid 2 2 ['Name', 'Qty'] ['A', '2']\n"
            "[True, True] [None, None]\n");
  // The indexes follow the source: 3 is the bullet, 4 and 5 the first numbered list, 6 "plain", 7
  // the second list, 8 the quote, 9 the rule, 10 the table of contents and the last one the code.
  // The code keeps its line break and leading blanks within one paragraph.
  EXPECT_EQ(docx("Body.docx",
                 "ps = d.paragraphs\n"
                 "print([(r.text, r.bold, r.font.name) for r in ps[3].runs])\n"
                 "print([(p.style.name, p.text) for p in ps[4:8]])\n"
                 "q = ps[8]; print(q.text, q.paragraph_format.left_indent.inches, all(r.italic for r in q.runs))\n"
                 "print('TOC' in ps[10]._p.xml, ps[-1].text.startswith('x = 1\\n  y = 2'), ps[-1].runs[0].font.name, ps[-1].runs[0].font.size.pt)\n"
                 // Numbered runs restart: the lists before and after 'plain' use different numbering instances.
                 "n = lambda p: p._p.pPr.numPr.numId.val\n"
                 "print(n(ps[4]) == n(ps[5]), n(ps[4]) != n(ps[7]))\n"),
            "[('one ', None, 'Calibri'), ('bold', True, 'Calibri'), (' ', None, 'Calibri'), ('code', None, 'Courier New')]\n"
            "[('List Number', 'first'), ('List Number', 'second'), ('Normal', 'plain'), ('List Number', 'again')]\n"
            "quoted it 0.5 True\n"
            "True True Courier New 10.0\n"
            "True True\n");
}

TEST_F(CreateDocxTest, PresetsPageSetupMarginsHeaderAndFooter) {
  create("Margins", "x", {{"margins", {{"left", "1in"}, {"right", "25"}}}, {"footer", "Page {page}"}, {"header", "Head"}});
  // The right margin "25" has no unit and is read as millimetres. Top and bottom weren't given and
  // stay at 1 inch.
  EXPECT_EQ(docx("Margins.docx",
                 "s = d.sections[0]\n"
                 "print(round(s.left_margin.inches, 3), round(s.right_margin.mm, 1), s.top_margin.inches, s.bottom_margin.inches)\n"
                 "print(s.footer.paragraphs[0].text, s.header.paragraphs[0].text, s.header.paragraphs[0].runs[0].font.size.pt)\n"),
            "1.0 25.0 1.0 1.0\nPage {page} Head 9.0\n");
  create("Inv", "x", {{"style", "invoice"}, {"page_size", "letter"}, {"orientation", "landscape"}});
  // The invoice style brings its own font, size and margins of 0.75 inch. Letter is 8.5 x 11
  // inches, and landscape swaps both sides as well as setting the orientation.
  EXPECT_EQ(docx("Inv.docx",
                 "s = d.sections[0]; n = d.styles['Normal']\n"
                 "print(n.font.name, n.font.size.pt, s.left_margin.inches, s.top_margin.inches)\n"
                 "print(s.orientation, round(s.page_width.inches, 2), round(s.page_height.inches, 2))\n"),
            "Helvetica 10.0 0.75 0.75\nLANDSCAPE (1) 11.0 8.5\n");
  EXPECT_THAT(create("Bad", "x", {{"margins", {{"top", "abcmm"}}}}), StartsWith("Error creating document: "));
  EXPECT_FALSE(fs::exists(docs() / "Bad.docx"));

  // Blanks around the value and the case of the unit don't matter, and 25.4 mm make an inch, so "
  // 2.54CM " is exactly 1. "wide" has neither a number nor a known unit and gives the fallback,
  // 0.75.
  const struct {
    const char* text;
    double fallback;
    double inches;
  } margins[] = {{"25mm", 1, 25 / 25.4}, {" 2.54CM ", 1, 1}, {"1.5in", 1, 1.5}, {"25", 1, 25 / 25.4}, {"wide", 0.75, 0.75}};
  for (const auto& m : margins) EXPECT_NEAR(office::parse_margin(m.text, m.fallback), m.inches, 1e-9) << m.text;
  // Here the unit is recognised but no number stands before it, which is an error and not a case
  // for the fallback. That is why the "Bad" document above is refused.
  EXPECT_THROW(office::parse_margin("abcmm", 1), std::invalid_argument);
}

TEST_F(CreateDocxTest, ATemplatesCoverPageComesFirstAndEveryFileOpensInLibreOffice) {
  fs::create_directories(docs());
  ASSERT_EQ(python("import docx\nd = docx.Document()\nd.add_paragraph('Cover page')\nd.add_page_break()\nd.save('" +
                   (docs() / "cover.docx").string() + "')\n").code, 0);
  // The template is given by bare name and found in the documents directory. The page size from
  // the arguments applies to the templated document too: legal paper is 14 inches high.
  create("Templated", "# Own heading\n\nafter", {{"template_docx", "cover.docx"}, {"page_size", "legal"}});
  EXPECT_EQ(docx("Templated.docx",
                 "print([p.text for p in d.paragraphs if p.text.strip()][:3])\n"
                 "print(round(d.sections[0].page_height.inches, 1))\n"),
            "['Cover page', 'Own heading', 'after']\n14.0\n");
  // Awkward input in one document: a table row with one cell out of three, [toc] in lower case and
  // a fence that is never closed.
  create("Everything", "# T\n\n| a | b | c |\n|--|--|--|\n| 1 |\n\n- x\n1. y\n> z\n---\n[toc]\n```\ncode");
  const auto converted = libreoffice_converts(docs(), dir_.path());
  // The template made by python-docx is converted along with the two created documents, so three
  // names are expected.
  EXPECT_EQ(converted, (std::set<std::string>{"cover", "Templated", "Everything"}));
}

}  // namespace
}  // namespace vexo::skills
