/*
 * Creates PDFs through create_document and judges the finished files with outside tools: pdfinfo
 * for page count and size, pdftotext for the text of a page, and a rasterised page for colour.
 * Most tests build Markdown whose layout forces the case in question, render it, and then look at
 * single pages. The last test calls the Markdown to HTML step directly, where page rule, sections
 * and escaping can be compared as text without rendering.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <set>

#include "vexo/skills/office/markdown_html.h"
#include "vexo/skills/office/pdf_renderer.h"
#include "vexo/skills/test_support.h"

namespace vexo::skills {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// pdfinfo's "Pages" and "Page size" lines.
struct PdfInfo {
  // Stays 0 if pdfinfo prints no page count, so a missing or broken PDF shows up as a failed
  // comparison.
  int pages = 0;
  std::string size;  // "595 x 842"
};
PdfInfo pdf_info(const fs::path& pdf) {
  // The match results below point into r.out, so this object has to outlive `m`.
  const Ran r = run_program({"pdfinfo", pdf.string()});
  PdfInfo info;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex("Pages:\\s+(\\d+)"))) info.pages = std::stoi(m[1]);
  // Points, rounded: the renderer lays pages out in whole CSS pixels.
  if (std::regex_search(r.out, m, std::regex("Page size:\\s+([0-9.]+) x ([0-9.]+)"))) {
    // For example, 594.96 x 841.92 becomes "595 x 842", the A4 size the tests compare with.
    info.size = std::to_string(std::lround(std::stod(m[1]))) + " x " + std::to_string(std::lround(std::stod(m[2])));
  }
  return info;
}
// Pages count from 1. Giving the same number as first and last page limits the output to that
// page, and "-" sends it to standard output. With -layout the lines keep their place on the page,
// which the check of a page's last line depends on.
std::string page_text(const fs::path& pdf, int page) {
  return run_program({"pdftotext", "-layout", "-f", std::to_string(page), "-l", std::to_string(page), pdf.string(), "-"}).out;
}

class CreatePdfTest : public DocumentsTest {};

TEST_F(CreatePdfTest, AnswersWithTheFileAndAPreviewAndRendersWithTheFallbackTemplate) {
  // The colon and the ampersand vanish from the file name, and the blanks around them leave a
  // single underscore. The style is given as "Corporate" but comes back as "corporate".
  const std::string answer = call("create_document", R"({"title":"Q3 Report: Sales & Costs","content":"# Hello\n\nSome **bold** text.","style":"Corporate"})");
  const std::string path = (docs() / "Q3_Report_Sales_Costs.pdf").string();
  // The pattern must match the whole answer. The path goes into it with a backslash before each
  // special character, since a plain dot would match any character. Port and `v` change from run
  // to run and are matched as digits.
  EXPECT_THAT(answer, MatchesRegex("Document created: \\*\\*Q3_Report_Sales_Costs\\.pdf\\*\\*\nPath: `" +
                                   std::regex_replace(path, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                                   "`\nFormat: PDF\nTemplate: corporate\n\n\n🌐PREVIEW:http://localhost:[0-9]+/api/documents/"
                                   "preview/Q3_Report_Sales_Costs\\.pdf\\?v=[0-9]+🌐"));
  EXPECT_EQ(pdf_info(path).size, "595 x 842");
  EXPECT_THAT(page_text(path, 1), HasSubstr("Hello"));
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"Q3_Report_Sales_Costs", "pdf"}}));
}

TEST_F(CreatePdfTest, PageSizesOrientationHeaderFooterAndTemplateChoice) {
  call("create_document", R"({"title":"land","content":"x","page_size":"Letter","orientation":"Landscape"})");
  // Letter is 612 x 792 points upright; landscape swaps the two.
  EXPECT_EQ(pdf_info(docs() / "land.pdf").size, "792 x 612");
  call("create_document", R"({"title":"a5","content":"x","page_size":"a5"})");
  // A5 gets no size of its own here: the page has the 595 x 842 points of A4.
  EXPECT_EQ(pdf_info(docs() / "a5.pdf").size, "595 x 842");

  // "Page {page}" on three pages: each page's footer holds its own number.
  std::string md = "Intro\n\n";
  // The forced break after each part gives at least three pages, however much of a page the 2500
  // letters fill.
  for (int i = 0; i < 3; ++i) md += "# Part " + std::to_string(i) + "\n\n" + std::string(2500, 'w') + "\n\n<div style=\"break-after: page\"></div>\n\n";
  // The header holds quotes and a tag on purpose. It has to come out on the page as the same
  // characters, so it must be escaped on its way into the renderer.
  const std::string a = call("create_document", boost::json::object{{"title", "paged"}, {"content", md},
                                                                    {"header", "Top \"quoted\" <b>"}, {"footer", "Page {page}"}});
  ASSERT_THAT(a, StartsWith("Document created"));
  const int pages = pdf_info(docs() / "paged.pdf").pages;
  // Stops the test here if pages are missing, because the loop reads pages 1 to 3.
  ASSERT_GE(pages, 3);
  for (int p = 1; p <= 3; ++p) {
    EXPECT_THAT(page_text(docs() / "paged.pdf", p), HasSubstr("Page " + std::to_string(p))) << p;
    EXPECT_THAT(page_text(docs() / "paged.pdf", p), HasSubstr("Top \"quoted\" <b>")) << p;
  }
  // `template` wins over `style`: memo sets the h1 in upper case.
  call("create_document", R"({"title":"memo","content":"# Quarterly note\n\ntext","template":"memo","style":"formal"})");
  // (its letter spacing spreads the letters, so blanks are left out of the comparison)
  const auto letters = [](std::string t) {
    std::erase(t, ' ');
    return t;
  };
  EXPECT_THAT(letters(page_text(docs() / "memo.pdf", 1)), HasSubstr("QUARTERLYNOTE"));
  // The counterpart: the same text in the formal style keeps its case. This shows that the
  // capitals above come from memo and that "formal" had no effect beside it.
  call("create_document", R"({"title":"formal","content":"# Quarterly note\n\ntext","style":"formal"})");
  EXPECT_THAT(letters(page_text(docs() / "formal.pdf", 1)), Not(HasSubstr("QUARTERLYNOTE")));
}

TEST_F(CreatePdfTest, InvoiceHeaderBandIsItsColour) {
  std::string md = "# Invoice\n\n| Item | Qty | Price |\n|---|---|---|\n";
  for (int i = 0; i < 5; ++i) md += "| thing " + std::to_string(i) + " | 1 | 10 |\n";
  call("create_document", boost::json::object{{"title", "inv"}, {"content", md}, {"style", "invoice"}});
  const fs::path png_base = dir_.path() / "inv";
  // pdftoppm adds the page number to the base name, so page 1 becomes inv-1.png, the file read
  // next. A low resolution is enough for counting colours.
  ASSERT_EQ(run_program({"pdftoppm", "-r", "50", "-png", "-f", "1", "-l", "1", (docs() / "inv.pdf").string(), png_base.string()}).code, 0);
  // The most common non-white colour of the page is the header band.
  const Ran r = run_program({"convert", png_base.string() + "-1.png", "-fill", "none", "-format", "%c", "histogram:info:-"});
  // Takes the pixel count and the three channels from a histogram line such as "1234: ( 44, 62,
  // 80)".
  std::regex line("\\s*(\\d+): \\(\\s*(\\d+),\\s*(\\d+),\\s*(\\d+)");
  long best = 0;
  int rgb[3] = {0, 0, 0};
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it) {
    const int c[3] = {std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])};
    // Near-white pixels are mostly paper and would win the count on a page with this little text.
    if (c[0] > 240 && c[1] > 240 && c[2] > 240) continue;
    if (std::stol((*it)[1]) > best) {
      best = std::stol((*it)[1]);
      std::copy(c, c + 3, rgb);
    }
  }
  // The expected colour is 44, 62, 80. The margin of 10 per channel leaves room for small shifts
  // in rendering.
  EXPECT_NEAR(rgb[0], 0x2c, 10);
  EXPECT_NEAR(rgb[1], 0x3e, 10);
  EXPECT_NEAR(rgb[2], 0x50, 10);
}

TEST_F(CreatePdfTest, HeadingsStayWithTheirTextSectionsStayWholeAndBigTablesFit) {
  // 60 sections of varying length: no page ends on a heading, no short section is split.
  std::string md;
  for (int i = 0; i < 60; ++i) {
    md += "## Section " + std::to_string(i) + "\n\n";
    // Sections have one to four paragraphs, for example three for section 6, so the page ends fall
    // at different places within them.
    for (int k = 0; k < 1 + i % 4; ++k) md += "Sentence of section " + std::to_string(i) + " paragraph " + std::to_string(k) + " " + std::string(200, 'a' + i % 26) + "\n\n";
  }
  call("create_document", boost::json::object{{"title", "sections"}, {"content", md}});
  const fs::path pdf = docs() / "sections.pdf";
  const int pages = pdf_info(pdf).pages;
  // With fewer pages there would be hardly a page end to test.
  ASSERT_GT(pages, 3);
  std::map<int, std::set<int>> pages_of;  // section → pages where its text is
  for (int p = 1; p <= pages; ++p) {
    const std::string text = page_text(pdf, p);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      // pdftotext ends a page with a form feed. A line of nothing but that and blanks is dropped,
      // or it would be the last line and hide a heading above it.
      if (l.find_first_not_of(" \f") != std::string::npos) lines.push_back(l);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), Not(MatchesRegex("\\s*Section [0-9]+\\s*"))) << "page " << p << " ends on a heading";
    std::smatch m;
    for (const auto& l : lines) {
      if (std::regex_search(l, m, std::regex("Sentence of section (\\d+)"))) pages_of[std::stoi(m[1])].insert(p);
    }
  }
  // A section with text on pages 2 and 3 would have the set {2, 3} and fail with size 2.
  for (const auto& [section, on] : pages_of) EXPECT_EQ(on.size(), 1u) << "section " << section << " spans pages";

  // An 80-row table is scaled onto one page.
  std::string table = "| A | B |\n|---|---|\n";
  for (int i = 0; i < 80; ++i) table += "| row" + std::to_string(i) + " | v |\n";
  call("create_document", boost::json::object{{"title", "table"}, {"content", table}});
  EXPECT_EQ(pdf_info(docs() / "table.pdf").pages, 1);
  // row79 is the last row, so its presence shows that the table was shrunk and not cut off.
  EXPECT_THAT(page_text(docs() / "table.pdf", 1), HasSubstr("row79"));
}

TEST_F(CreatePdfTest, PageScriptsNeverRunAndNothingIsFetched) {
  // Has to be listening before the Markdown is put together, because its port goes into the
  // picture addresses.
  LoopbackListener listener;
  const std::string port = listener.port();
  fs::create_directories(docs());
  halvo::testing::write_file(docs() / "pixel.png", halvo::testing::read_file("/usr/share/icons/hicolor/16x16/apps/chromium.png"));
  // The script would replace the whole body if it ran, which would also remove "Plain text". The
  // pictures point at the listener by number and by name, at a file outside the documents
  // directory, and at one inside it.
  const std::string md = "Plain text\n\n<script>document.body.innerHTML = 'SCRIPT RAN';</script>\n\n"
                         "<img src=\"http://127.0.0.1:" + port + "/x.png\"> <img src=\"http://localhost:" + port +
                         "/y.png\"> <img src=\"/etc/hostname\"> <img src=\"pixel.png\">";
  const std::string a = call("create_document", boost::json::object{{"title", "scripted"}, {"content", md}});
  ASSERT_THAT(a, StartsWith("Document created"));
  const std::string text = page_text(docs() / "scripted.pdf", 1);
  EXPECT_THAT(text, HasSubstr("Plain text"));
  EXPECT_THAT(text, Not(HasSubstr("SCRIPT RAN")));
  EXPECT_FALSE(listener.reached());
}

TEST_F(CreatePdfTest, ArgumentErrorsWriteNothing) {
  // Answers are compared by their beginning. The margin "1cm;}" matters because margins are
  // written into the CSS @page rule: its semicolon and brace would end the declaration and the
  // rule.
  const struct {
    const char* args;
    const char* answer;
  } cases[] = {
      {R"({"content":"x"})", "Error: 'title' is required."},
      {R"({"title":"t","content":"  \n "})", "Error: 'content' or 'source_file' is required."},
      {R"({"title":"t","content":"x","format":"odt"})", "Error: unsupported format 'odt'. Use 'pdf' or 'docx'."},
      {R"({"title":"t","source_file":"/tmp/definitely-missing-file.md"})", "Error: source_file not found: /tmp/definitely-missing-file.md"},
      {R"({"title":"t","content":"x","margins":{"top":"1cm;}"}})", "Error creating document: invalid margin '1cm;}'"},
      {R"({"title":"t","content":"x","margins":{"left":"abc"}})", "Error creating document: invalid margin 'abc'"},
      {R"({"title":"t","content":"x","margins":"2cm"})", "Error creating document: 'margins' must be an object"},
      {R"({"title":"t","content":"x","source_file":"/etc/hostname"})", "Error: Access denied"},
  };
  for (const auto& c : cases) EXPECT_THAT(call("create_document", c.args), StartsWith(c.answer)) << c.args;
  std::error_code ec;
  // The directory may not have been created at all, and is_empty throws on a missing path, so
  // existence is tested first.
  EXPECT_TRUE(!fs::exists(docs()) || fs::is_empty(docs()));
  EXPECT_TRUE(rows().empty());
}

TEST(MarkdownHtml, TheDocumentHoldsItsPageRuleSectionsAndEscapedTitle) {
  office::HtmlPage page;
  page.margins = {{"top", "30mm"}};
  const std::string html = office::markdown_to_html("## A\n\npara\n\n# B\n\nmore\n\n[TOC]", "R&D <1>", page);
  EXPECT_THAT(html, HasSubstr("<title>R&amp;D &lt;1&gt;</title>"));
  // CSS lists margins as top, right, bottom, left. Just the top was given, so the other three keep
  // their defaults of 2cm, 2.5cm and 2cm.
  EXPECT_THAT(html, HasSubstr("@page { size: A4; margin: 30mm 2cm 2.5cm 2cm;"));
  // The section of A runs to the end, heading B included.
  EXPECT_THAT(html, HasSubstr("<div class=\"section\">\n<h2 id=\"a\">A</h2>\n<p>para</p>\n<h1 id=\"b\">B</h1>\n<p>more</p>\n"));
  EXPECT_THAT(html, HasSubstr("</ul>\n</div>\n</div>\n</body>"));
  EXPECT_THAT(html, HasSubstr("<a href=\"#a\">A</a>"));
  EXPECT_THAT(html, HasSubstr("<div class=\"spacer\""));
  office::HtmlPage bare;
  // A margin without a unit counts as millimetres: "25" becomes 25mm.
  bare.margins = {{"left", "25"}};
  EXPECT_THAT(office::markdown_to_html("x", "t", bare), HasSubstr("margin: 2.5cm 2cm 2.5cm 25mm;"));
  // Hard line breaks.
  EXPECT_THAT(office::markdown_fragment("one\ntwo"), HasSubstr("one<br />\ntwo"));
}

}  // namespace
}  // namespace vexo::skills
