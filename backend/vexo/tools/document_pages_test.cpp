// The Office readers of the previews (Word to HTML, slides, sheets) and the canvas pages built
// on them, over archives written here.
#include "vexo/tools/document_pages.h"

#include <zip.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "vexo/tools/office_reader.h"

namespace vexo::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Writes the given parts, name and content, as a new archive, replacing any file already there. It
// returns void because the ASSERT macros need that; a failed assertion leaves this helper only,
// and the calling test goes on.
void pages_zip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& parts) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : parts) {
    // The last argument of zip_source_buffer hands the copy to libzip, which releases it with
    // free, so it must come from malloc. The content itself cannot be lent instead, as a caller's
    // temporary might go before the archive is written. The extra byte keeps the size above zero
    // for an empty part, since malloc(0) may return null.
    void* copy = std::malloc(content.size() + 1);
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(z, copy, content.size(), 1);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  // libzip reads the sources and writes the file only on close, so a write error shows up here and
  // not when a part is added.
  ASSERT_EQ(zip_close(z), 0);
}

const std::string kWordNs = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

// Wraps paragraphs and tables in the smallest word/document.xml the reader needs. The body is
// inserted as it stands, so special characters must already be written as entities.
std::string pages_docx_body(const std::string& body) {
  return "<w:document " + kWordNs + "><w:body>" + body + "</w:body></w:document>";
}

const std::string kSlideNs =
    R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" )"
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")";

// Builds one shape with a paragraph per string. The strings go into the XML unescaped, so a caller
// writes "&lt;point&gt;" to have the reader see <point>.
std::string text_shape(const std::vector<std::string>& paragraphs) {
  std::string s = "<p:sp><p:txBody>";
  for (const auto& p : paragraphs) s += "<a:p><a:r><a:t>" + p + "</a:t></a:r></a:p>";
  return s + "</p:txBody></p:sp>";
}

// Takes the markup of any number of shapes, simply joined one after the other.
std::string slide(const std::string& shapes) {
  return "<p:sld " + kSlideNs + "><p:cSld><p:spTree>" + shapes + "</p:spTree></p:cSld></p:sld>";
}

// Writes a deck of two slides. The first opens with a shape holding only blank text, so the title
// has to come from the second shape, and the third supplies the body. The second slide holds
// nothing but a table and therefore has no title.
void write_deck(const fs::path& file) {
  const std::string table =
      "<p:graphicFrame><a:graphic><a:graphicData><a:tbl>"
      "<a:tr><a:tc><a:txBody><a:p><a:r><a:t>Q1</a:t></a:r></a:p></a:txBody></a:tc>"
      "<a:tc><a:txBody><a:p><a:r><a:t>&lt;10&gt;</a:t></a:r></a:p></a:txBody></a:tc></a:tr>"
      "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
  pages_zip(file,
            {{"ppt/presentation.xml",
              R"(<p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><p:sldIdLst><p:sldId id="256" r:id="rId2"/><p:sldId id="257" r:id="rId3"/></p:sldIdLst></p:presentation>)"},
             {"ppt/_rels/presentation.xml.rels",
              R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId2" Target="slides/slide1.xml"/><Relationship Id="rId3" Target="slides/slide2.xml"/></Relationships>)"},
             {"ppt/slides/slide1.xml",
              slide(text_shape({" ", ""}) + text_shape({"Plan", "for Q3"}) +
                    text_shape({" first point ", " ", "second &lt;point&gt;"}))},
             {"ppt/slides/slide2.xml", slide(table)}});
}

// Writes a book whose first sheet has the given number of rows, each with its own number in column
// A and the text <b> in column C. Column B is left out so that the reader has to fill the gap. The
// second sheet has one cell without a value, which must count as no rows.
void write_book(const fs::path& file, int rows) {
  std::string data;
  for (int r = 1; r <= rows; ++r) {
    data += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
            std::to_string(r) + "</v></c><c r=\"C" + std::to_string(r) +
            "\" t=\"inlineStr\"><is><t>&lt;b&gt;</t></is></c></row>";
  }
  pages_zip(file,
            {{"xl/workbook.xml",
              R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Data &amp; more" sheetId="1" r:id="rId1"/><sheet name="Empty" sheetId="2" r:id="rId2"/></sheets></workbook>)"},
             {"xl/_rels/workbook.xml.rels",
              R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Target="worksheets/sheet2.xml"/></Relationships>)"},
             {"xl/worksheets/sheet1.xml",
              R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
                  data + "</sheetData></worksheet>"},
             {"xl/worksheets/sheet2.xml",
              R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1"/></row></sheetData></worksheet>)"}});
}

// Each paragraph covers one rule: a heading style, bold and italic runs, a bold mark switched off
// by val="0", list items, and text inside a drawing, which must vanish from both outputs.
TEST(OfficePreviews, WordBecomesEscapedHtmlAndBodyText) {
  halvo::testing::TempDir dir;
  const fs::path docx = dir.path() / "r.docx";
  pages_zip(docx, {{"word/document.xml",
                    pages_docx_body(
                        R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>Report</w:t></w:r></w:p>)"
                        R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Bold</w:t></w:r><w:r><w:t xml:space="preserve"> and </w:t></w:r>)"
                        R"(<w:r><w:rPr><w:i/><w:b w:val="0"/></w:rPr><w:t>&lt;script&gt;</w:t></w:r></w:p>)"
                        R"(<w:p><w:pPr><w:numPr><w:ilvl w:val="0"/></w:numPr></w:pPr><w:r><w:t>one</w:t></w:r></w:p>)"
                        R"(<w:p><w:pPr><w:numPr><w:ilvl w:val="0"/></w:numPr></w:pPr><w:r><w:t>two</w:t></w:r></w:p>)"
                        R"(<w:p><w:r><w:drawing><w:t>hidden</w:t></w:drawing></w:r></w:p>)"
                        R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)")}});
  // The two neighbouring list paragraphs share one ul, and the paragraph holding only the drawing
  // leaves no empty p behind.
  EXPECT_EQ(office::docx_html(docx),
            "<h1>Report</h1>\n<p><strong>Bold</strong> and <em>&lt;script&gt;</em></p>\n"
            "<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n<table><tr><td>cell</td></tr></table>\n");
  // Body text is plain, so <script> appears unescaped here. Paragraphs are parted by a blank line,
  // and the table's "cell" is left out.
  EXPECT_EQ(office::docx_body_text(docx), "Report\n\nBold and <script>\n\none\n\ntwo");
}

// Runs one file of each kind through document_page, then the two failing cases: a kind it does not
// show and a document that cannot be read.
TEST(OfficePreviews, CanvasPagesByKind) {
  halvo::testing::TempDir dir;
  const fs::path deck = dir.path() / "deck.pptx";
  write_deck(deck);
  auto page = document_page(deck, "http://127.0.0.1:4242");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->slides, 2);
  // The title's two paragraphs are joined by a line break. In the body " first point " loses its
  // outer spaces, and the paragraph of a single space is dropped.
  EXPECT_THAT(page->html, HasSubstr("<div class=\"slide\">\n<h2>Plan\nfor Q3</h2>\n<p>first point</p>\n"
                                    "<p>second &lt;point&gt;</p>\n</div>"));
  // The fallback title uses the slide's position, two, and not the id 257 from the presentation
  // part.
  EXPECT_THAT(page->html, HasSubstr("<h2>Slide 2</h2>\n<table>\n<tr><td>Q1</td><td>&lt;10&gt;</td></tr>"));
  EXPECT_THAT(page->html, HasSubstr("background: #0f1117"));

  const fs::path book = dir.path() / "book.xlsx";
  // 500 rows are well above the limit of 200, so the cut must show.
  write_book(book, 500);
  page = document_page(book, "http://127.0.0.1:4242");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->html, HasSubstr("<h2>Data &amp; more</h2>"));
  // Row 200 is the last one kept. Its empty middle cell stands for the missing column B and keeps
  // C in the third place.
  EXPECT_THAT(page->html, HasSubstr("<tr><td>200</td><td></td><td>&lt;b&gt;</td></tr>"));
  EXPECT_THAT(page->html, Not(HasSubstr("<td>201</td>")));
  // Neither the heading nor a table of the valueless second sheet may appear.
  EXPECT_THAT(page->html, Not(HasSubstr("Empty")));
  // Asks the reader directly, which shows that the cut happens there and not while the page is
  // built.
  EXPECT_EQ(office::xlsx_sheets(book, 5, 200).at(0).rows.size(), 200u);

  halvo::testing::write_file(dir.path() / "notes.md", "# Title <b>\n");
  page = document_page(dir.path() / "notes.md", "http://127.0.0.1:4242");
  EXPECT_THAT(page->html, HasSubstr("<pre># Title &lt;b&gt;\n</pre>"));
  // The two escaped bytes are the UTF-8 form of é. The hex escape ends at "p" because that is no
  // hex digit; a letter from a to f there would be taken into it.
  halvo::testing::write_file(dir.path() / "r\xC3\xA9port.pdf", "%PDF-1.4");
  page = document_page(dir.path() / "r\xC3\xA9port.pdf", "http://127.0.0.1:4242");
  // Each of the two bytes is encoded by itself, giving %C3%A9, and the temporary directory does
  // not show in the address.
  EXPECT_THAT(page->html,
              HasSubstr("<iframe src=\"http://127.0.0.1:4242/api/documents/preview/r%C3%A9port.pdf\">"));
  halvo::testing::write_file(dir.path() / "p.html", "<p>as is</p>");
  // The equality covers the whole result: no frame, no style and no escaping is added to an HTML
  // file.
  EXPECT_EQ(document_page(dir.path() / "p.html", "")->html, "<p>as is</p>");
  // No a.zip is written, so the empty answer comes from the extension alone.
  EXPECT_FALSE(document_page(dir.path() / "a.zip", ""));
  // No bad.docx exists either, but its extension is a known one, so the reader tries to open it
  // and its error reaches the caller.
  EXPECT_THROW(document_page(dir.path() / "bad.docx", ""), std::runtime_error);
}

// One pass reads a sheet for every view, so a sheet it refuses is refused alike by the text
// reader, the preview's grid and the typed reader. Values far apart, and a long shared string
// repeated, are refused by the views that would hold them, before they take the memory.
TEST(OfficeReaders, EveryViewOfASheetRefusesWhatThePassRefuses) {
  halvo::testing::TempDir dir;
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  // Writes a book of one sheet around the given rows and returns its path. The shared strings part
  // is added only when a text is given, so the other books have none.
  const auto book = [&](const std::string& name, const std::string& data, const std::string& shared = "") {
    std::vector<std::pair<std::string, std::string>> parts = {
        {"xl/workbook.xml",
         "<workbook " + ns + R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
        {"xl/_rels/workbook.xml.rels",
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
        {"xl/worksheets/sheet1.xml", "<worksheet " + ns + "><sheetData>" + data + "</sheetData></worksheet>"}};
    if (!shared.empty()) parts.emplace_back("xl/sharedStrings.xml", "<sst " + ns + "><si><t>" + shared + "</t></si></sst>");
    const fs::path file = dir.path() / name;
    pages_zip(file, parts);
    return file;
  };
  std::string repeated;
  // Each cell points to shared string 0, which is 1 MiB long in the book below. 257 of them make
  // 257 MiB, just over the limit, while the file holds the text only once.
  for (int i = 0; i < 257; ++i) repeated += R"(<c t="s"><v>0</v></c>)";
  const std::string too_long = "the sheet's texts are larger than 256 MB";
  struct Case {
    fs::path file;
    std::string text, grid, typed;  // the error of each view, empty for none
  };
  const std::string zero = "bad row number in xl/worksheets/sheet1.xml";
  const std::string outside = "a cell outside a row in xl/worksheets/sheet1.xml";
  // The first two books are malformed, and all three views must report the same error. In
  // "apart.xlsx" two cells span 1,048,576 rows by 16,384 columns, about 17 billion cells, which
  // only the typed reader refuses. In "long.xlsx" the text view gets by, while the grid and the
  // typed reader refuse the repeated string.
  const Case cases[] = {
      {book("zero.xlsx", R"(<row r="0"><c r="A1"><v>1</v></c></row>)"), zero, zero, zero},
      {book("outside.xlsx", R"(<c r="A1"><v>1</v></c>)"), outside, outside, outside},
      {book("apart.xlsx", R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="1048576"><c r="XFD1048576"><v>2</v></c></row>)"),
       "", "", "the sheet has more than 10,000,000 cells"},
      {book("long.xlsx", "<row r=\"1\">" + repeated + "</row>", std::string(1u << 20, 'x')), "", too_long, too_long},
  };
  const std::atomic<bool> never{false};
  // Gives the message of a std::runtime_error, or an empty string when the read succeeds, so both
  // outcomes compare with one EXPECT_EQ. An exception of another type is not caught and fails the
  // test.
  const auto error_of = [](const auto& read) -> std::string {
    try {
      read();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  for (const auto& c : cases) {
    // Names the book in a failure message, since all cases share the same three checks.
    SCOPED_TRACE(c.file.filename().string());
    EXPECT_EQ(error_of([&] { office::xlsx_text(c.file, std::nullopt, never, 1000); }), c.text);
    EXPECT_EQ(error_of([&] { office::xlsx_sheets(c.file, 5, 200); }), c.grid);
    EXPECT_EQ(error_of([&] { office::read_sheet(c.file, std::nullopt); }), c.typed);
  }
  // The sizes alone are read without the values.
  EXPECT_EQ(office::read_sheet(cases[2].file, std::nullopt, false).last_col, 16384);
}

// The previews read a deck through the slide reader: a slide part the package lacks shows as
// an empty slide there, where the presentation tools answer an error.
TEST(OfficeReaders, AMissingSlideReadsEmptyInThePreview) {
  halvo::testing::TempDir dir;
  const fs::path deck = dir.path() / "gap.pptx";
  // The relationships name slide1.xml, but only slide2.xml is put into the archive.
  pages_zip(deck,
            {{"ppt/presentation.xml",
              R"(<p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><p:sldIdLst><p:sldId id="256" r:id="rId2"/><p:sldId id="257" r:id="rId3"/></p:sldIdLst></p:presentation>)"},
             {"ppt/_rels/presentation.xml.rels",
              R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId2" Target="slides/slide1.xml"/><Relationship Id="rId3" Target="slides/slide2.xml"/></Relationships>)"},
             {"ppt/slides/slide2.xml", slide(text_shape({"Kept"}))}});
  const auto read = office::read_deck(deck);
  ASSERT_EQ(read.slides.size(), 2u);
  // The deck reader keeps the gap as an entry with a flag, so a caller can tell a lost slide from
  // an empty one.
  EXPECT_TRUE(read.slides[0].missing);
  const auto slides = office::pptx_slides(deck);
  // The lost slide keeps its place in the preview's list too, so "Kept" stays second and slide
  // numbers still match the deck.
  ASSERT_EQ(slides.size(), 2u);
  EXPECT_EQ(slides[0].title, "");
  EXPECT_EQ(slides[1].title, "Kept");
}

}  // namespace
}  // namespace vexo::tools
