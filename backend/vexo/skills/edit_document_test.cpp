/*
 * Tests edit_document from the tool call down to the saved file. Each test has python-docx make a
 * Word file, sends operations as JSON, and compares both the answer and what a fresh Python
 * process reads back, so the editor is not judged by its own reader. Failing edits are checked by
 * hashing the file before and after. The tests need Python with python-docx, and the last one also
 * an installed Chromium icon and LibreOffice.
 */
#include <openssl/sha.h>

#include "vexo/skills/test_support.h"

namespace vexo::skills {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives the 32 raw digest bytes, not hex text, which is enough for comparing. The length is passed
// explicitly because a digest may contain zero bytes, at which a plain C string would end.
std::string sha256_of(const fs::path& file) {
  const std::string bytes = halvo::testing::read_file(file);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// A test calls make(), then edit(), then read() with the same name, and each of them finds the
// file under docs().
class EditDocumentTest : public DocumentsTest {
 protected:
  // A document made by python-docx: `script` builds `d`, saved as docs()/name.
  fs::path make(const std::string& name, const std::string& script) {
    // Does nothing when the folder exists, so a test may make several files.
    fs::create_directories(docs());
    const fs::path file = docs() / name;
    // The script is placed between the lines that create and save `d`, so it has to start at
    // column zero. It can use `docx` and `Pt` without importing them, and its last line needs no
    // line break.
    const Ran r = python("import docx\nfrom docx.shared import Pt\nd = docx.Document()\n" + script + "\nd.save('" + file.string() + "')\n");
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns one. A broken script is therefore reported and the test goes on.
    EXPECT_EQ(r.code, 0) << script;
    return file;
  }
  // Opens the saved file as `d` in a new process and returns what the script prints, including the
  // final line break, which the expected texts must contain.
  std::string read(const std::string& name, const std::string& script) {
    const Ran r = python("import docx\nd = docx.Document('" + (docs() / name).string() + "')\n" + script);
    EXPECT_EQ(r.code, 0) << script;
    return r.out;
  }
  std::string edit(const std::string& name, const std::string& ops_json) {
    // The dispatcher checks `path` as given (a relative one against the working folder), so
    // the tests name their files absolutely.
    const std::string path = name.front() == '/' ? name : (docs() / name).string();
    // Path and operations are pasted in unescaped, so the path may hold no quotes or backslashes
    // and `ops_json` must itself be a valid JSON array.
    return call("edit_document", "{\"path\":\"" + path + "\",\"operations\":" + ops_json + "}");
  }
};

// "Total" is split over a bold run "To" and a plain run "tal: …", so the match crosses a run
// border and the new text must come out bold. The second paragraph shows that a replace changes
// one occurrence at a time: "same same same" becomes "one same same", then "one two same", and the
// regex with the i flag swaps the first two words to "two one same".
TEST_F(EditDocumentTest, ReplacementsKeepTheFormattingOfTheRunTheyBeginIn) {
  make("r.docx",
       "p = d.add_paragraph(); a = p.add_run('To'); a.bold = True; p.add_run('tal: 3 apples and 4 pears')\n"
       "d.add_paragraph('same same same')\n"
       "q = d.add_paragraph(); q.add_run('x '); q.add_hyperlink = None\n");
  const std::string answer = edit("r.docx", R"J([
      {"type":"replace","old_text":"Total","new_text":"Sum"},
      {"type":"replace","old_text":"same","new_text":"one"},
      {"type":"replace","old_text":"same","new_text":"two"},
      {"type":"replace","old_text":"absent"},
      {"type":"replace"},
      {"type":"regex_replace","pattern":"\\d+","replacement":"N"},
      {"type":"regex_replace","pattern":"(ONE) (TWO)","replacement":"\\2 \\1","flags":"i"},
      {"type":"bogus"}])J");
  // There is one summary per operation, in order. Missing text, a missing argument and an unknown
  // type are reported without ending the edit. The regex count is of paragraphs and not of
  // matches.
  EXPECT_THAT(answer, StartsWith("Document edited: **r.docx**\nOperations: replace: done; replace: done; replace: done; "
                                 "replace: text not found; replace: skipped (no old_text); regex_replace: 1 paragraphs updated; "
                                 "regex_replace: 1 paragraphs updated; unknown operation: bogus\n\n\n🌐PREVIEW:"));
  // Only the first number of the paragraph is replaced: 3 becomes N and 4 stays. The whole text
  // ends up in the bold run, and the second run remains but is empty.
  EXPECT_EQ(read("r.docx", "print([(r.text, r.bold) for r in d.paragraphs[0].runs])\nprint(d.paragraphs[1].text)\n"),
            "[('Sum: N apples and 4 pears', True), ('', None)]\ntwo one same\n");
  EXPECT_TRUE(rows().empty()) << "an edit records no new document";
}

// Checks how far a section reaches and how indices shift while operations follow one another.
TEST_F(EditDocumentTest, SectionsParagraphsAndTheirIndices) {
  make("s.docx",
       "d.add_heading('Introduction', 1); d.add_paragraph('intro body')\n"
       "d.add_heading('Intro details', 2); d.add_paragraph('details body')\n"
       "d.add_heading('Scope', 1); d.add_paragraph('scope body')\n");
  // "intro" finds "Introduction" although the case differs and it is only part of the heading. The
  // level-two "Intro details" goes as well, so four of the six paragraphs are removed, up to
  // "Scope", the next heading of level one.
  EXPECT_THAT(edit("s.docx", R"J([{"type":"remove_section","heading":"intro"},{"type":"remove_section","heading":"nothing"},{"type":"remove_section"}])J"),
              HasSubstr("Operations: remove_section: done; remove_section: heading not found; remove_section: skipped (no heading)\n"));
  EXPECT_EQ(read("s.docx", "print([p.text for p in d.paragraphs])\n"), "['Scope', 'scope body']\n");

  make("m.docx", "for t in 'abcde': d.add_paragraph(t)\n");
  // Starting from a b c d e, moving 0 to 4 gives b c d e a, and moving 3 to 1 gives b e c d a: the
  // target index counts after the paragraph has been taken out. Index 0 is then b and index 1 is
  // e. The prepend stands last, so it does not shift the indices used before it.
  EXPECT_THAT(edit("m.docx", R"J([{"type":"move_paragraph","from_index":0,"to_index":4},
                                  {"type":"move_paragraph","from_index":3,"to_index":1},
                                  {"type":"move_paragraph","from_index":0,"to_index":9},
                                  {"type":"move_paragraph","from_index":0},
                                  {"type":"edit_paragraph","index":0,"text":"B!","style":"Nope"},
                                  {"type":"edit_paragraph","index":1,"style":"Heading 2"},
                                  {"type":"edit_paragraph","index":7},
                                  {"type":"edit_paragraph"},
                                  {"type":"insert_after","after_text":"d","text":"after d"},
                                  {"type":"prepend","text":"first"}])J"),
              HasSubstr("Operations: move_paragraph: done (0 → 4); move_paragraph: done (3 → 1); "
                        "move_paragraph: out of range (from=0, to=9, total=5); move_paragraph: skipped (need from_index and to_index); "
                        "edit_paragraph: style 'Nope' not found; edit_paragraph: done (index 1); "
                        "edit_paragraph: index 7 out of range (5 paragraphs); edit_paragraph: skipped (no index); "
                        "insert_after: done; prepend: done\n"));
  // Paragraph 0 has its new text "B!" although its style was not found, so an unknown style does
  // not undo the text change.
  EXPECT_EQ(read("m.docx", "print([(p.style.name, p.text) for p in d.paragraphs])\n"),
            "[('Normal', 'first'), ('Normal', 'B!'), ('Heading 2', 'e'), ('Normal', 'c'), ('Normal', 'd'), ('Normal', 'after d'), ('Normal', 'a')]\n");
}

// Every case must give its error and leave the same bytes on disk. All cases edit the same file,
// so a write by one of them would also show in the checks of the next.
TEST_F(EditDocumentTest, AFailingOperationLeavesTheFileByteForByte) {
  const fs::path file = make("f.docx", "d.add_paragraph('keep me')\n");
  // The first case appends a paragraph successfully before the faulty pattern, so an equal hash
  // shows that operations already applied are discarded too. The picture case naming /etc/hostname
  // uses a file that exists on Linux, so it reaches the access check and is not reported as
  // missing.
  const std::string before = sha256_of(file);
  const struct {
    const char* ops;
    const char* answer;
  } cases[] = {
      {R"J([{"type":"append","text":"x"},{"type":"regex_replace","pattern":"("},{"type":"append","text":"y"}])J", "Error: invalid regular expression '('"},
      {R"J([{"type":"regex_replace","pattern":"(a)(?=b)"}])J", "Error: invalid regular expression"},
      {R"J([{"type":"set_style","color":"#12345G"}])J", "Error: color is not a hex RGB value"},
      {R"J([{"type":"add_section","heading":"Deep","level":10}])J", "Error: level must be in range"},
      {R"J([{"type":"edit_paragraph","index":"first"}])J", "Error: index is not a number"},
      {R"J([{"type":"add_image","path":"/etc/hostname"}])J", "Error: Access denied"},
      {R"J([{"type":"add_image","path":"huge.png"}])J", "Error: picture huge.png is larger than 100 megapixels (20000x20000)"},
      {R"J([{"type":"add_image","path":"notes.txt"}])J", "Error: not a picture: notes.txt"},
  };
  // A PNG whose header claims 20,000 by 20,000 pixels.
  ASSERT_EQ(python("import struct, zlib\n"
                   "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
                   "ihdr = struct.pack('>IIBBBBB', 20000, 20000, 8, 2, 0, 0, 0)\n"
                   "open('" + (docs() / "huge.png").string() + "', 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', ihdr) + "
                   "chunk(b'IDAT', zlib.compress(b'\\x00' * 64)) + chunk(b'IEND', b''))\n").code, 0);
  // This file exists but holds no image, so the error must come from looking at its content.
  halvo::testing::write_file(docs() / "notes.txt", "not a picture");
  for (const auto& c : cases) {
    EXPECT_THAT(edit("f.docx", c.ops), StartsWith(c.answer)) << c.ops;
    EXPECT_EQ(sha256_of(file), before) << c.ops;
  }
  // With no such file yet, the answer is about the missing file; once it exists below, the same
  // call gets the answer about PDFs. The file is looked up before its format is judged.
  EXPECT_EQ(edit("f.pdf", "[{\"type\":\"append\"}]"), "Error: file not found: " + (docs() / "f.pdf").string());
  halvo::testing::write_file(docs() / "f.pdf", "%PDF-1.4");
  EXPECT_EQ(edit("f.pdf", "[{\"type\":\"append\"}]"),
            "Error: PDF files cannot be edited directly. Convert to DOCX first with convert_document, edit, then convert back to PDF.");
  halvo::testing::write_file(docs() / "f.odt", "x");
  EXPECT_EQ(edit("f.odt", "[{\"type\":\"append\"}]"), "Error: unsupported format '.odt' for editing. Only .docx is supported.");
  // An empty list is refused like a missing one, before the path is looked at.
  EXPECT_EQ(call("edit_document", boost::json::object{{"path", file.string()}, {"operations", boost::json::array{}}}),
            "Error: 'operations' list is required.");
  // The extension is right but the content is no package, so opening fails and the answer carries
  // the prefix for opening instead of the one for operations.
  halvo::testing::write_file(docs() / "broken.docx", "not a zip");
  EXPECT_THAT(edit("broken.docx", "[{\"type\":\"append\"}]"), StartsWith("Error opening document: not a valid Office file"));
}

// Runs nearly every kind of added block in a single edit, with its incomplete variants beside it,
// and then checks formatting, tables, links and styles in the result.
TEST_F(EditDocumentTest, AddedBlocksFollowTheBodyFormatAndOpenEverywhere) {
  // The font is set on the runs and not on a style, so new paragraphs can show Georgia only if the
  // editor takes it over from the existing text.
  make("a.docx",
       "for t in ['one', 'two', 'three']:\n"
       "  r = d.add_paragraph().add_run(t); r.font.name = 'Georgia'; r.font.size = Pt(13)\n");
  // copy_file throws when the icon is not installed, which fails the test here. The copy lies in
  // docs(), so the operation can name it as "pic.png" alone.
  fs::copy_file("/usr/share/icons/hicolor/16x16/apps/chromium.png", docs() / "pic.png");
  make("tpl.docx", "d.styles['Normal'].font.name = 'Courier New'\n");
  // The first table has one header row and three data rows, hence 4x2: the headers set the width,
  // so "extra" is dropped, and the short row [null] becomes "None" and an empty cell. The second
  // has no headers and takes its width from its row, hence 1x3. The cell edit without `col` is
  // reported as (-1,0), so a missing column counts as 0.
  const std::string answer = edit("a.docx", R"J([
      {"type":"append","text":"appended"},
      {"type":"add_section","heading":"New part","text":"section text","level":1},
      {"type":"add_section","heading":"Title here","level":0},
      {"type":"insert_table","table_data":{"headers":["Name","Qty"],"rows":[["a",1],["b",2.5,"extra"],[null]]}},
      {"type":"insert_table","table_data":{"rows":[["x","y","z"]]}},
      {"type":"insert_table","table_data":{}},
      {"type":"edit_table_cell","table_index":0,"row":1,"col":1,"text":"ten"},
      {"type":"edit_table_cell","table_index":5},
      {"type":"edit_table_cell","table_index":0,"row":9,"col":0},
      {"type":"edit_table_cell","table_index":0,"row":-1},
      {"type":"set_font","font_name":"Arial","text":"two"},
      {"type":"set_font"},
      {"type":"set_style","text":"three","bold":true,"italic":true,"underline":true,"color":"#ff0000","alignment":"Center","font_size":20},
      {"type":"add_page_break"},
      {"type":"add_image","path":"pic.png","width":2},
      {"type":"add_image","path":"missing.png"},
      {"type":"add_image"},
      {"type":"add_hyperlink","url":"https://example.org/a?b=1&c=2","text":"link"},
      {"type":"add_hyperlink","url":"https://example.org"},
      {"type":"add_list","items":["i1","i2"],"list_type":"number"},
      {"type":"add_list","items":[]},
      {"type":"add_header_footer"},
      {"type":"add_header_footer","header_text":"H","footer_text":"F"},
      {"type":"insert_toc"},
      {"type":"apply_template","template_path":"tpl.docx"},
      {"type":"apply_template","template_path":"nothing.docx"},
      {"type":"apply_template"}])J");
  // A step that is skipped or out of range does not hinder those after it. The empty parentheses
  // after add_header_footer mean that neither text was given and that this still counts as done.
  EXPECT_THAT(answer,
              HasSubstr("Operations: append: done; add_section: done; add_section: done; insert_table: done (4x2); "
                        "insert_table: done (1x3); insert_table: skipped (no data); edit_table_cell: done (table 0, row 1, col 1); "
                        "edit_table_cell: table 5 out of range (2 tables); edit_table_cell: (9,0) out of range (4x2); "
                        "edit_table_cell: (-1,0) out of range (4x2); set_font: done (1 runs matching 'two'); "
                        "set_font: skipped (no font_name or font_size); set_style: 1 runs styled (matching 'three'); "
                        "add_page_break: done; add_image: done (pic.png); add_image: file not found: missing.png; "
                        "add_image: skipped (no path); add_hyperlink: done (link); add_hyperlink: skipped (need url and text); "
                        "add_list: 2 items (number); add_list: skipped (no items); add_header_footer: done (); "
                        "add_header_footer: done (header, footer); insert_toc: done (will populate when opened in Word); "
                        "apply_template: styles copied from template; apply_template: not found or not .docx: nothing.docx; "
                        "apply_template: skipped (no template_path)\n"));
  // python-docx leaves table text out of d.paragraphs, so 0 to 2 are the original lines, 3 is the
  // appended one, 4 the new heading, 5 its text and 6 the level-zero heading, which has the style
  // Title. The Normal style comes from the template as Courier New, while the runs keep Georgia
  // because formatting on a run outranks its style.
  EXPECT_EQ(read("a.docx",
                 "ps = d.paragraphs\n"
                 "print([(r.font.name, r.font.size.pt) for r in ps[3].runs], ps[4].style.name, ps[4].runs[0].font.name, ps[6].style.name)\n"
                 "t = d.tables[0]; print([[c.text for c in r.cells] for r in t.rows], t.rows[0].cells[0].paragraphs[0].runs[0].bold)\n"
                 "r = ps[2].runs[0]; print(r.bold, r.italic, r.underline, str(r.font.color.rgb), r.font.size.pt, ps[2].alignment)\n"
                 "print(ps[1].runs[0].font.name, len(d.inline_shapes), round(d.inline_shapes[0].width.inches, 2))\n"
                 "print(d.sections[0].header.paragraphs[0].text, d.sections[0].footer.paragraphs[0].text, d.styles['Normal'].font.name)\n"
                 "print([p.style.name for p in ps if p.text in ('i1', 'i2')], any('TOC' in p._p.xml for p in ps))\n"
                 "print([r.target_ref for r in d.part.rels.values() if r.is_external])\n"),
            "[('Georgia', 13.0)] Heading 1 Georgia Title\n"
            "[['Name', 'Qty'], ['a', 'ten'], ['b', '2.5'], ['None', '']] True\n"
            "True True True FF0000 20.0 CENTER (1)\n"
            "Arial 1 2.0\n"
            "H F Courier New\n"
            "['List Number', 'List Number'] True\n"
            "['https://example.org/a?b=1&c=2']\n");
  // LibreOffice opens it.
  const Ran lo = run_program({"soffice", "-env:UserInstallation=file://" + (dir_.path() / "lo").string(), "--headless",
                              "--convert-to", "pdf", "--outdir", (dir_.path() / "out").string(), (docs() / "a.docx").string()},
                             std::chrono::seconds(240));
  // The PDF is the proof: the exit code is not compared, and the program's output is shown if the
  // file is absent. LibreOffice gets a profile folder inside the test's own directory, so it does
  // not share one with another running instance.
  EXPECT_TRUE(fs::exists(dir_.path() / "out" / "a.pdf")) << lo.out;
}

}  // namespace
}  // namespace vexo::skills
