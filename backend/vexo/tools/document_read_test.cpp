// read_document and read_image on files made here: PDF files written by hand (text pages, and
// a page that is only a picture of text), Word and Excel archives written with libzip, a zip
// bomb, images of each kind.
#include "vexo/tools/document_read.h"

#include <zip.h>
#include <zlib.h>

#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/runtime.h"
#include "vexo/tools/blocking_job.h"
#include "vexo/tools/executor.h"
#include "vexo/tools/test_support.h"
#include "vexo/tools/ocr_pages.h"
#include "vexo/tools/office_reader.h"
#include "vexo/tools/pdf_reader.h"

namespace vexo::tools {
namespace {

using namespace std::chrono_literals;

// A PDF whose pages each draw `content` (a content stream), with Helvetica as /F1 and, when
// given, one gray image as /Im0 (width, height, 8-bit samples).
std::string make_pdf(const std::vector<std::string>& contents, int img_w = 0, int img_h = 0,
                     const std::string& img = "", const std::string& media_box = "0 0 612 792",
                     const std::string& content_filter = "") {
  std::vector<std::string> objects;  // object n is objects[n - 1]
  const int pages = static_cast<int>(contents.size());
  // The order of these calls fixes the object numbers that other objects refer to: 1 catalog, 2
  // page tree, 3 font, 4 image, then two per page. Page index i is object 5 + 2i and its content
  // stream 6 + 2i, so the second page is 7 and its stream 8.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(5 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // Written even without an image, as a 0 by 0 one, so that the page objects keep their numbers
  // and the /Im0 reference still resolves.
  objects.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(img_w) +
                    " /Height " + std::to_string(img_h) +
                    " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
                    std::to_string(img.size()) + " >>\nstream\n" + img + "\nendstream");
  for (int i = 0; i < pages; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + media_box +
                      "] /Resources << /Font << /F1 3 0 R >> /XObject << /Im0 4 0 R >> >> /Contents " +
                      std::to_string(6 + 2 * i) + " 0 R >>");
    // The filter is only named here, nothing is compressed: `contents` must already be encoded in
    // that way, and /Length counts the encoded bytes.
    const std::string filter = content_filter.empty() ? "" : " /Filter " + content_filter;
    objects.push_back("<< /Length " + std::to_string(contents[i].size()) + filter + " >>\nstream\n" +
                      contents[i] + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, because the cross-reference table needs the byte
    // position where "n 0 obj" begins.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // The count is one higher than the number of objects because entry 0, the head of the free list,
  // is part of the table.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[32];
    // The PDF format fixes an entry at 20 bytes: ten digits, a space, five digits, a space, the
    // letter, a space and the line feed. The blank before the line feed is therefore needed.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// `first` followed by `units` copies of `unit`, deflated twice: each copy deflates to the same
// bytes after a full flush, so the huge text is never written out, and the second pass folds
// those repeats into a few kilobytes.
std::string twice_deflated(const std::string& first, const std::string& unit, std::size_t units) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
  // Compresses one piece in a single call and returns the bytes it added to the stream. The 64
  // spare bytes leave room for the flush marker, and the check on `avail_in` shows that the whole
  // piece was taken.
  const auto flush = [&z](const std::string& in, int mode) {
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_NE(deflate(&z, mode), Z_STREAM_ERROR);
    EXPECT_EQ(z.avail_in, 0u);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  // The first piece also carries the zlib header, so the header appears once in the joined stream.
  std::string once = flush(first, Z_FULL_FLUSH);
  // A full flush ends on a byte boundary and forgets the earlier text. This piece therefore refers
  // to nothing before it and can be repeated any number of times.
  const std::string repeat = flush(unit, Z_FULL_FLUSH);
  // The closing block and the four checksum bytes. zlib computed that checksum for `first` and one
  // `unit`, so it is overwritten below.
  std::string end = flush("", Z_FINISH);
  deflateEnd(&z);
  // The trailer's checksum is that of the whole text.
  uLong adler = adler32(adler32(1, nullptr, 0), reinterpret_cast<const Bytef*>(first.data()), first.size());
  const uLong unit_adler = adler32(adler32(1, nullptr, 0), reinterpret_cast<const Bytef*>(unit.data()), unit.size());
  std::string inner = once;
  for (std::size_t i = 0; i < units; ++i) {
    inner += repeat;
    // Yields the checksum of the joined text from the two checksums and the length of the second
    // part, so the huge text need not exist.
    adler = adler32_combine(adler, unit_adler, static_cast<z_off_t>(unit.size()));
  }
  // zlib stores the checksum with the highest byte first: i = 0 writes bits 24 to 31 into the
  // fourth byte from the end, i = 3 the lowest byte into the last.
  for (int i = 0; i < 4; ++i) end[end.size() - 4 + i] = static_cast<char>((adler >> (24 - 8 * i)) & 0xFF);
  inner += end;
  // `size` goes in as the room available and comes back as the bytes written, which the resize
  // below relies on.
  uLongf size = compressBound(inner.size());
  std::string outer(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(outer.data()), &size,
                      reinterpret_cast<const Bytef*>(inner.data()), inner.size(), Z_BEST_COMPRESSION),
            Z_OK);
  outer.resize(size);
  return outer;
}

// A one-page PDF whose content stream inflates to `first` and `units` copies of `unit`.
std::string inflating_pdf(const std::string& first, const std::string& unit, std::size_t units) {
  // The filter is named twice because the stream was deflated twice; a reader has to undo both
  // passes.
  return make_pdf({twice_deflated(first, unit, units)}, 0, 0, "", "0 0 612 792",
                  "[/FlateDecode /FlateDecode]");
}

// Each line is shown with the ' operator, which first moves down by the leading set with TL. At
// size 12 the leading is 20, so the first line sits at height 680, not 700. Lines go in unescaped
// and must hold no backslash or unpaired parenthesis.
std::string text_page(const std::vector<std::string>& lines, int size = 12) {
  std::string s = "BT /F1 " + std::to_string(size) + " Tf 72 700 Td " + std::to_string(size + 8) + " TL\n";
  for (const auto& l : lines) s += "(" + l + ") '\n";
  return s + "ET";
}

// A zip archive of `parts` (name → content).
void make_zip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& parts) {
  // The ASSERT macros return from the function they stand in, which is why this one returns
  // nothing. They end this helper but not the test that called it.
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : parts) {
    // libzip reads its sources when the archive is closed, so each part gets a copy of its own.
    // The last argument of zip_source_buffer hands that copy over to libzip to free; an empty part
    // has no buffer to hand over.
    void* copy = content.empty() ? nullptr : std::malloc(content.size());
    if (copy) std::memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(z, copy, content.size(), copy ? 1 : 0);
    const zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    // Level 1 is the fastest deflate setting, which matters for the large parts some tests write.
    // An empty part is stored as it is.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index),
                             content.empty() ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
  }
  // The archive is written to disk here, so an error in writing a part shows up in this result.
  ASSERT_EQ(zip_close(z), 0);
}

const std::string kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
// The text goes into the XML unescaped, so it must hold no markup characters. The space attribute
// keeps leading and trailing blanks, which the tests use to see how the reader treats them.
std::string wp(const std::string& text) {
  return "<w:p><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}
std::string wtc(const std::string& text) { return "<w:tc>" + wp(text) + "</w:tc>"; }

// Gives each test the documents and uploads folders and short ways to write a file and read it
// through the tool.
class DocumentReadTest : public test_support::ToolWorkspaceTest {
 protected:
  DocumentReadTest() {
    fs::create_directories(settings_.DOCUMENTS_DIR);
    fs::create_directories(settings_.KB_UPLOADS_DIR);
  }
  fs::path write(const fs::path& p, const std::string& bytes) {
    test_support::write_file(p, bytes);
    return p;
  }
  // Runs the handler to its end on a context without an agent, so no conversation can stop it.
  std::string read_document(json::object args) {
    auto ctx = ToolContext::tunnel();
    return run_io(handle_read_document(ctx, args));
  }
  std::string read_document(const fs::path& p) { return read_document(json::object{{"path", p.string()}}); }
};

TEST_F(DocumentReadTest, ReadsPdfPagesAndRecognisesScannedOnes) {
  const auto two = write(dir_.path() / "two.pdf",
                         make_pdf({text_page({"First page of the harbour report."}),
                                   text_page({"Second page: tide levels and the north pier."})}));
  // Both pages have enough text to pass the minimum, so the heading has no ", OCR" and the pages
  // are joined by a blank line.
  const std::string answer = read_document(two);
  EXPECT_THAT(answer, StartsWith("\xF0\x9F\x93\x84 PDF (2 pages) content ("));
  EXPECT_THAT(answer, HasSubstr("--- Page 1 ---\nFirst page of the harbour report."));
  EXPECT_THAT(answer, HasSubstr("\n\n--- Page 2 ---\nSecond page: tide levels"));

  // A page that is only a picture of text: rendered from a text page, then embedded as an image.
  const auto source = write(dir_.path() / "source.pdf",
                            make_pdf({text_page({"THE QUICK BROWN FOX", "JUMPS OVER THE LAZY DOG"}, 32)}));
  // The factor scales points to pixels: a page of 612 by 792 points becomes 918 by 1188 pixels.
  pdf::GrayImage img = pdf::Document(source).render_gray(0, 1.5f);
  std::string samples;
  // Rows are copied one by one because a row in memory may be padded up to `stride`, while the PDF
  // image expects exactly `width` bytes per row.
  for (int y = 0; y < img.height; ++y)
    samples.append(reinterpret_cast<const char*>(img.pixels.data()) + y * img.stride, img.width);
  // An image in a PDF fills a unit square; the matrix stretches it over the full page of 612 by
  // 792 points.
  const auto scanned = write(dir_.path() / "scanned.pdf",
                             make_pdf({"q 612 0 0 792 0 0 cm /Im0 Do Q"}, img.width, img.height, samples));
  const std::string ocr = read_document(scanned);
  // The page has no text layer, so the answer comes from recognition and its heading says so.
  EXPECT_THAT(ocr, StartsWith("\xF0\x9F\x93\x84 PDF (1 pages, OCR) content ("));
  EXPECT_THAT(ocr, HasSubstr("--- Page 1 ---\nTHE QUICK BROWN FOX"));
  EXPECT_THAT(ocr, HasSubstr("LAZY DOG"));

  // Forced recognition skips the text layer.
  const auto one = write(dir_.path() / "one.pdf", make_pdf({text_page({"TEXT LAYER"}, 32)}));
  const std::string forced = read_document(json::object{{"path", one.string()}, {"ocr", true}});
  EXPECT_THAT(forced, StartsWith("\xF0\x9F\x93\x84 PDF (1 pages, OCR) content ("));
  EXPECT_THAT(forced, HasSubstr("--- Page 1 ---\nTEXT LAYER"));

  // Without the engine's data: the notice holds the engine's error.
  ocr_data_dir() = (dir_.path() / "no-tessdata").string();
  const std::string without = read_document(scanned);
  // The folder setting outlives this test, so it is emptied again before other reads need
  // recognition.
  ocr_data_dir().clear();
  // The failed recognition leaves the heading without ", OCR", and the notice stands in for the
  // empty text layer.
  EXPECT_THAT(without, HasSubstr("PDF (1 pages) content ("));
  EXPECT_THAT(without, HasSubstr("(No extractable text. OCR unavailable: Error: "));

  write(dir_.path() / "broken.pdf", "not a pdf at all");
  const std::string broken = read_document(dir_.path() / "broken.pdf");
  EXPECT_THAT(broken, StartsWith("Error reading document: "));
  // The readers get the checked descriptor; their errors still name the user's file.
  EXPECT_THAT(broken, Not(HasSubstr("/proc/self/fd/")));
}

TEST_F(DocumentReadTest, ReadsWordAndExcelArchives) {
  const auto docx = dir_.path() / "notes.docx";
  // The parts cover a blank paragraph, a paragraph of two runs with a tab, padded cell text, a row
  // of empty cells and a row with a gap in the middle.
  make_zip(docx, {{"word/document.xml",
                   "<w:document " + kW + "><w:body>" + wp("First paragraph.") + wp("   ") +
                       "<w:p><w:r><w:t>Second</w:t></w:r><w:r><w:tab/><w:t>part</w:t></w:r></w:p>" +
                       "<w:tbl><w:tr>" + wtc(" a ") + wtc("b") + "</w:tr><w:tr>" + wtc("") + wtc("") +
                       "</w:tr><w:tr>" + wtc("c") + wtc("") + wtc("d") + "</w:tr></w:tbl>" +
                       wp("After the table.") + "</w:body></w:document>"}});
  // Blank paragraphs, empty rows and empty cells are dropped, and cells are trimmed. The table
  // comes after the last paragraph although it stands before it in the file. The lengths 16, 11,
  // 16, 5 and 5 plus four separators of two make 61.
  EXPECT_EQ(read_document(docx),
            "\xF0\x9F\x93\x84 Word document content (61 chars):\n\n"
            "First paragraph.\n\nSecond\tpart\n\nAfter the table.\n\na | b\n\nc | d");

  const auto xlsx = dir_.path() / "book.xlsx";
  std::string rows;
  // Two rows more than the reader shows per sheet, so that rows 501 and 502 must be missing from
  // the answer.
  for (int r = 1; r <= 502; ++r) rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" + std::to_string(r) + "</v></c></row>";
  // The first sheet's target is relative to the xl folder and the second's starts at the archive
  // root, so both forms of reference are resolved. The shared string "Price" is split into two
  // runs that must be joined.
  make_zip(xlsx,
           {{"xl/workbook.xml",
             R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Prices" sheetId="1" r:id="rId1"/><sheet name="Long" sheetId="2" r:id="rId2"/></sheets></workbook>)"},
            {"xl/_rels/workbook.xml.rels",
             R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Target="/xl/worksheets/sheet2.xml"/></Relationships>)"},
            {"xl/sharedStrings.xml",
             R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>Item</t></si><si><r><t>Pri</t></r><r><t>ce</t></r></si><si><t>Tea</t></si></sst>)"},
            {"xl/worksheets/sheet1.xml",
             R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
             R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
             R"(<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><v>2.5</v></c><c r="C2"><f>B2*2</f><v>5</v></c><c r="D2" t="b"><v>1</v></c></row>)"
             R"(<row r="3"><c r="A3"/></row><row r="4"><c r="B4" t="inlineStr"><is><t>inline</t></is></c></row>)"
             R"(</sheetData></worksheet>)"},
            {"xl/worksheets/sheet2.xml",
             R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
                 rows + "</sheetData></worksheet>"}});
  const std::string book = read_document(xlsx);
  EXPECT_THAT(book, StartsWith("\xF0\x9F\x93\x84 Excel (2 sheets) content ("));
  // The formula cell shows its stored value 5, the boolean reads True, and row 3 with its one
  // empty cell gives no line. In row 4 the missing first cell leaves no separator before "inline".
  EXPECT_THAT(book, HasSubstr(":\n\n=== Sheet: Prices ===\nItem | Price\nTea | 2.5 | 5 | True\ninline\n\n"
                              "=== Sheet: Long ===\n1\n2\n"));
  EXPECT_THAT(book, HasSubstr("\n499\n500"));
  EXPECT_THAT(book, Not(HasSubstr("501")));
  // Naming a sheet limits the text to it, but the heading still counts both sheets of the book.
  // The 62 characters are lines of 21, 12, 20 and 6 with three line feeds.
  EXPECT_EQ(read_document(json::object{{"path", xlsx.string()}, {"sheet_name", "Prices"}}),
            "\xF0\x9F\x93\x84 Excel (2 sheets) content (62 chars):\n\n"
            "=== Sheet: Prices ===\nItem | Price\nTea | 2.5 | 5 | True\ninline");
  // An unknown sheet name is not an error: the answer is simply empty.
  EXPECT_EQ(read_document(json::object{{"path", xlsx.string()}, {"sheet_name", "Absent"}}),
            "\xF0\x9F\x93\x84 Excel (2 sheets) content (0 chars):\n\n");
  // The first ten characters are exactly "=== Sheet:", so the cut falls right after the colon.
  const std::string cut = read_document(json::object{{"path", xlsx.string()}, {"max_chars", 10}});
  EXPECT_THAT(cut, HasSubstr(":\n\n=== Sheet:\n\n... [truncated, "));

  write(dir_.path() / "old.xls", "not a workbook");
  EXPECT_EQ(read_document(dir_.path() / "old.xls"),
            "Error reading document: not a valid Excel 97-2003 workbook");
}

// Sets `flag` once `delay` has passed.
net::awaitable<void> stop_after(StopFlag& flag, std::chrono::milliseconds delay) {
  // `flag` is held by reference across the wait, so it must outlive this coroutine.
  co_await net::sleep_for(delay);
  flag.set();
}

// 4 MB of "q Q" operators, the unit of the inflating pages (512 units are 2 GB).
const std::string& operators_unit() {
  // Built on the first call and then shared, since 2^20 copies of four bytes are costly to
  // assemble again for each use. The operators save and restore the graphics state, so they keep a
  // parser busy and draw nothing.
  static const std::string unit = [] {
    std::string u;
    for (int i = 0; i < (1 << 20); ++i) u += "q Q\n";
    return u;
  }();
  return unit;
}

TEST_F(DocumentReadTest, ATimeOutOrAStopEndsTheReadingInsideItsPage) {
  // One `first` and 511 repeats are 512 units of 4 MB, or 2 GB on a single page. A check between
  // pages could not end this reading; the stop has to work within the page.
  const auto bomb = write(dir_.path() / "bomb.pdf", inflating_pdf(operators_unit(), operators_unit(), 511));
  EXPECT_LT(fs::file_size(bomb), 64u << 10) << "a small file whose one page inflates to 2 GB";
  const json::object args{{"path", bomb.string()}};
  AgentContext agent;
  // The timings are shared by the whole process, so they are saved here and put back below.
  const ExecutorTimings saved = executor_timings();
  executor_timings().per_tool["read_document"] = 300ms;
  // The message gives whole seconds, so 300 ms reads as 0s.
  EXPECT_EQ(test_support::executor_result(agent, "read_document", args),
            "Tool 'read_document' timed out after 0s");
  // Restored before the second run, so that the stop and not the short time-out ends it.
  executor_timings() = saved;
  // The turn's time-out is far off; the conversation's stop ends the page.
  net::spawn("stop", stop_after(agent.cancelled, 200ms));
  EXPECT_EQ(test_support::executor_result(agent, "read_document", args),
            "Tool read_document was cancelled by user.");
}

TEST_F(DocumentReadTest, APdfReaderKeepsToItsMemory) {
  // One string that never closes, 2 GB long once inflated.
  const std::string as(4 << 20, 'A');
  // The opening parenthesis starts a string and nothing closes it, so the parser has to keep
  // collecting the letters until it runs into the limit.
  const auto big = write(dir_.path() / "string.pdf", inflating_pdf("BT (" + as, as, 511));
  constexpr std::size_t kLimit = 64u << 20;
  // No stop is passed, so the memory limit is what has to end the parsing of 2 GB within 64 MB.
  pdf::Document doc(big, nullptr, kLimit);
  std::string failure;
  // The test accepts a thrown error as well as a normal return; what counts is the peak measured
  // afterwards. A message, if there was one, is shown when the check fails.
  try {
    doc.page_text(0);
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  EXPECT_LE(doc.memory_peak(), kLimit) << failure;
  // The lower bound of 16 MB shows that the reader really worked on the string. A file refused at
  // the outset would also stay under the limit and prove nothing.
  EXPECT_GT(doc.memory_peak(), kLimit / 4) << "the string grew until the limit refused it";
}

TEST_F(DocumentReadTest, PagesRenderedForRecognitionAreCappedInPixels) {
  struct Case {
    std::string media_box;
    int width = 0;  // expected, when the page is within the bounds
    int height = 0;
  };
  // At 200 dots per inch 612 points become 612 * 200 / 72 = 1700 pixels. Uncapped, the second page
  // would be 40,000 pixels on each side and the strip 200 by about 277,778.
  const Case cases[] = {
      {"0 0 612 792", 1700, 2200},  // a letter page at 200 dots per inch, untouched
      {"0 0 14400 14400"},          // two hundred inches square
      {"0 0 72 100000"},            // a strip far longer than a side may be
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media_box);
    const auto file = write(dir_.path() / "page.pdf", make_pdf({text_page({"Page"})}, 0, 0, "", c.media_box));
    const pdf::GrayImage img = pdf::Document(file).render_gray(0, 200.0f / 72.0f);
    // Shrinking the long strip must not round its short side down to nothing.
    EXPECT_GT(img.width, 0);
    EXPECT_GT(img.height, 0);
    // Multiplied in 64 bits so that an oversized result fails this comparison instead of
    // overflowing an int.
    EXPECT_LE(static_cast<std::int64_t>(img.width) * img.height, pdf::kMaxRenderPixels);
    EXPECT_LE(std::max(img.width, img.height), pdf::kMaxRenderSide);
    // A width of 0 marks the cases where the exact size is left open and just the bounds are
    // tested.
    if (c.width) {
      EXPECT_EQ(img.width, c.width);
      EXPECT_EQ(img.height, c.height);
    }
  }
}

TEST_F(DocumentReadTest, ASharedStringInEveryCellIsCountedNotCopied) {
  // 50,000 cells that each show one shared string of a million characters: 52 GB of text.
  std::string cells;
  // The cells carry no reference of their own, so their place follows from their order. Each
  // points to entry 0 of the shared strings.
  for (int c = 0; c < 100; ++c) cells += R"(<c t="s"><v>0</v></c>)";
  std::string rows;
  for (int r = 1; r <= office::kMaxSheetRows; ++r) rows += "<row r=\"" + std::to_string(r) + "\">" + cells + "</row>";
  // About a million characters, stored once in the archive; repeated letters compress to very
  // little, so the file stays small.
  const std::size_t chars = 1u << 20;
  const auto xlsx = dir_.path() / "shared.xlsx";
  make_zip(xlsx,
           {{"xl/workbook.xml",
             R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
            {"xl/_rels/workbook.xml.rels",
             R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
            {"xl/sharedStrings.xml",
             R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>)" +
                 std::string(chars, 'x') + "</t></si></sst>"},
            {"xl/worksheets/sheet1.xml",
             R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
                 rows + "</sheetData></worksheet>"}});
  // The heading, then per row a line feed, 100 values and 99 separators.
  const std::size_t total = 16 + office::kMaxSheetRows * (1 + 100 * chars + 99 * 3);
  // "=== Sheet: S ===" is 16 characters, so a limit of 20 leaves the line feed and three letters.
  // With 500 rows the total is 52,428,949,016, a number the reader can reach only by counting, as
  // such a text would not fit in memory.
  EXPECT_EQ(read_document(json::object{{"path", xlsx.string()}, {"max_chars", 20}}),
            "\xF0\x9F\x93\x84 Excel (1 sheets) content (" + std::to_string(total) +
                " chars):\n\n=== Sheet: S ===\nxxx\n\n... [truncated, " + std::to_string(total - 20) +
                " chars remaining]");
}

TEST_F(DocumentReadTest, ZipBombsAnswerAnError) {
  const auto bomb = dir_.path() / "bomb.docx";
  // The text alone is 1024 bytes over the limit for one part, and a run of blanks deflates to a
  // tiny file.
  make_zip(bomb, {{"word/document.xml", "<w:document " + kW + "><w:body>" +
                                            wp(std::string(office::kMaxPartBytes + 1024, ' ')) +
                                            "</w:body></w:document>"}});
  EXPECT_LT(fs::file_size(bomb), 1u << 20) << "a small file that expands far";
  EXPECT_THAT(read_document(bomb),
              StartsWith("Error reading document: part word/document.xml is larger than 32 MB"));

  std::vector<std::pair<std::string, std::string>> many;
  // The loop runs up to and including the limit, which makes one entry too many. The entries are
  // empty, so their number is the one thing that can be refused.
  for (std::size_t i = 0; i <= office::kMaxZipEntries; ++i) many.emplace_back("e" + std::to_string(i), "");
  const auto crowded = dir_.path() / "crowded.xlsx";
  make_zip(crowded, many);
  EXPECT_THAT(read_document(crowded), StartsWith("Error reading document: the archive holds too many entries"));

  // Not a zip archive at all, so the error must come from opening it and not from a missing part.
  write(dir_.path() / "plain.docx", "just text");
  EXPECT_THAT(read_document(dir_.path() / "plain.docx"), StartsWith("Error reading document: not a valid Office file"));
}

TEST_F(DocumentReadTest, FindsDocumentsAndKeepsToTheSandbox) {
  // The text and its page heading pass the minimum of 50 characters, so these reads do not depend
  // on the recognition engine.
  const std::string pdf = make_pdf({text_page({"A page of text long enough to need no recognition at all."})});
  write(settings_.DOCUMENTS_DIR / "report.pdf", pdf);
  write(settings_.KB_UPLOADS_DIR / "up1.pdf", pdf);
  write(settings_.KB_UPLOADS_DIR / "dup.pdf", pdf);
  write(settings_.KB_UPLOADS_DIR / "dup.docx", "x");
  write(dir_.path() / "page.txt", "text");
  // Relative names are judged from the working folder, here one inside the allowed roots.
  const fs::path cwd = fs::current_path();
  // The handler checks the typed name before it looks in the documents folder, so a bare
  // "report.pdf" passes only if the working folder itself is allowed.
  fs::current_path(dir_.path() / "data");
  struct Case {
    std::string path;
    std::string start;
  };
  // "up1" is an upload id with one file, while "dup" has two and is reported as not found. The
  // text file exists inside the allowed roots, so its format is what gets refused. The last path
  // is refused before any lookup.
  const Case cases[] = {
      {"", "Error: No path provided"},
      {"report.pdf", "\xF0\x9F\x93\x84 PDF (1 pages) content ("},
      {"up1", "\xF0\x9F\x93\x84 PDF (1 pages) content ("},
      {"up1.pdf", "\xF0\x9F\x93\x84 PDF (1 pages) content ("},
      {"dup", "Error: Document not found: dup"},
      {"missing.pdf", "Error: Document not found: missing.pdf"},
      {(dir_.path() / "page.txt").string(), "Error: Unsupported document format '.txt'. Supported: .docx, .pdf, .xlsx, .xls"},
      {"/etc/passwd", "Error: Access denied: '/etc/passwd' is outside the allowed directories."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(read_document(json::object{{"path", c.path}}), StartsWith(c.start));
  }
  EXPECT_EQ(resolve_document_path("up1"), settings_.KB_UPLOADS_DIR / "up1.pdf");
  // The working folder belongs to the whole process. The checks above are EXPECTs, which let the
  // test go on after a failure, so this line is still reached.
  fs::current_path(cwd);

  // A stopped conversation reads nothing.
  AgentContext agent;
  // Set before the call, so the job finds the stop already requested although the file itself is
  // readable.
  agent.cancelled.set();
  ToolContext ctx(agent);
  EXPECT_EQ(run_io(handle_read_document(ctx, json::object{{"path", (settings_.DOCUMENTS_DIR / "report.pdf").string()}})),
            "Error: Stopped before the document was read");
}

TEST_F(DocumentReadTest, LoadsImagesIntoTheTurnOrTheAnswer) {
  // The file name has a curly apostrophe and `typed` below a straight one, so the image is found
  // only through the quote variants.
  const auto png = write(dir_.path() / "Tom\xE2\x80\x99s shot.png", std::string("\x89PNG\r\n\x1a\nabc", 11));
  AgentContext agent;
  ToolContext ctx(agent);
  const std::string typed = (dir_.path() / "Tom's shot.png").string();
  // The answer names the file as it is stored, not as it was typed. Its 11 bytes round to 0.0KB.
  EXPECT_EQ(run_io(handle_read_image(ctx, json::object{{"path", typed}})),
            "\xE2\x9C\x85 Image loaded: Tom\xE2\x80\x99s shot.png (0.0KB)\n"
            "The image is now in my visual context. I can see and analyze its contents.");
  // An ASSERT, because the lines below index into the list and must not run when it is empty.
  ASSERT_EQ(agent.pending_images.size(), 1u);
  EXPECT_EQ(agent.pending_images[0].media_type, "image/png");
  // Eleven bytes make four groups, the last of them with two bytes, hence the 16 characters with
  // one "=" at the end.
  EXPECT_EQ(agent.pending_images[0].data, "iVBORw0KGgphYmM=");
  EXPECT_EQ(agent.pending_images[0].path, png.string());

  // A context without an agent has no list of pending images, so the same file comes back inside
  // the answer.
  auto tunnel = ToolContext::tunnel();
  EXPECT_EQ(run_io(handle_read_image(tunnel, json::object{{"path", png.string()}})),
            "Image loaded: Tom\xE2\x80\x99s shot.png (0.0KB)\n\n\xF0\x9F\x93\xB7IMAGE:data:image/png;base64,iVBORw0KGgphYmM=");

  // Stored composed, asked for decomposed.
  write(dir_.path() / "caf\xC3\xA9.jpg", "jpg");
  // The typed name has an "e" followed by a combining accent. Its NFC form is the single character
  // in the stored name, and the answer shows that stored form.
  EXPECT_THAT(run_io(handle_read_image(tunnel, json::object{{"path", (dir_.path() / "cafe\xCC\x81.jpg").string()}})),
              StartsWith("Image loaded: caf\xC3\xA9.jpg (0.0KB)\n\n\xF0\x9F\x93\xB7IMAGE:data:image/jpeg;base64,"));

  write(dir_.path() / "small.heic", "heic");
  const auto big = write(dir_.path() / "big.heic", "");
  // The size is set without writing any content. This file is both too large and of a refused
  // format, and the size message expected below fixes the order of the two checks.
  fs::resize_file(big, 25u << 20);
  const auto limit = write(dir_.path() / "limit.png", "");
  // One byte over the limit is already refused, although the message rounds it to 20.0MB.
  fs::resize_file(limit, kMaxImageBytes + 1);
  write(dir_.path() / "pic.bmp", "bmp");
  struct Case {
    std::string path;
    std::string answer;
  };
  const Case cases[] = {
      {"", "Error: No path provided"},
      {(dir_.path() / "none.png").string(), "Error: Image not found: " + (dir_.path() / "none.png").string()},
      {big.string(), "Error: Image too large (25.0MB). Maximum: 20MB"},
      {limit.string(), "Error: Image too large (20.0MB). Maximum: 20MB"},
      {(dir_.path() / "small.heic").string(),
       "Error: HEIC/HEIF images are not supported. Please convert to JPEG or PNG first."},
      {(dir_.path() / "pic.bmp").string(), "Error: Unsupported image format '.bmp'. Supported: PNG, JPEG, GIF, WEBP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(run_io(handle_read_image(tunnel, json::object{{"path", c.path}})), c.answer);
  }
  // The refusal comes from the check on the typed path, before the lookup, so the answer does not
  // tell whether such a file exists.
  EXPECT_THAT(run_io(handle_read_image(tunnel, json::object{{"path", "/etc/hostname.png"}})),
              StartsWith("Error: Access denied: '/etc/hostname.png'"));
}

}  // namespace
}  // namespace vexo::tools
