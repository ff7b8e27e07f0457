/*
 * Drives create_presentation, edit_presentation and the reading calls on real .pptx files and
 * checks both the answer text and the saved deck. Most deck checks unpack the file in Python and
 * print what they find, so the expected values are literal Python output. Later steps of a test
 * work on files that earlier steps wrote, which fixes their order. Two of the tests end by having
 * LibreOffice turn the decks into PDFs and comparing page counts with slide counts.
 */
#include <sys/stat.h>

#include <fstream>

#include "vexo/skills/test_support.h"

namespace vexo::skills {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Readers of a written deck through Python's zipfile and ElementTree: `slides(path)` gives,
// per slide in presentation order, its layout's name and the texts of its shapes' paragraphs.
constexpr const char* kDeckReader = R"PY(
import zipfile, posixpath, re, json
import xml.etree.ElementTree as ET
NS = {'p': 'http://schemas.openxmlformats.org/presentationml/2006/main', 'a': 'http://schemas.openxmlformats.org/drawingml/2006/main',
      'r': 'http://schemas.openxmlformats.org/officeDocument/2006/relationships', 'c': 'http://schemas.openxmlformats.org/drawingml/2006/chart'}
RID = '{%s}id' % NS['r']
def rels(z, part):
    d, f = posixpath.split(part)
    name = posixpath.join(d, '_rels', f + '.rels')
    if name not in z.namelist(): return {}
    out = {}
    for r in ET.fromstring(z.read(name)):
        t = r.get('Target')
        out[r.get('Id')] = (r.get('Type').split('/')[-1], t if r.get('TargetMode') == 'External' else posixpath.normpath(t[1:] if t.startswith('/') else posixpath.join(d, t)))
    return out
def slide_parts(z):
    pres = ET.fromstring(z.read('ppt/presentation.xml'))
    rs = rels(z, 'ppt/presentation.xml')
    return [rs[s.get(RID)][1] for s in pres.findall('p:sldIdLst/p:sldId', NS)]
def slides(path):
    z = zipfile.ZipFile(path)
    out = []
    for part in slide_parts(z):
        rs = rels(z, part)
        layout = [t for k, t in rs.values() if k == 'slideLayout'][0]
        name = ET.fromstring(z.read(layout)).find('p:cSld', NS).get('name')
        root = ET.fromstring(z.read(part))
        texts = [''.join(t.text or '' for t in p.iter('{%s}t' % NS['a'])) for sp in root.find('p:cSld/p:spTree', NS).findall('p:sp', NS) for p in sp.iter('{%s}p' % NS['a'])]
        out.append((name, [t for t in texts if t]))
    return out
def resolving(path):
    z = zipfile.ZipFile(path)
    names = set(z.namelist())
    return all(t in names for part in names if not part.endswith('.rels') for k, t in rels(z, part).values() if k != 'hyperlink')
)PY";

// The decks are read back by Python code that shares nothing with the C++ writer, so a mistake in
// the writer can't be hidden by the same mistake in a reader.
class CreateDeckTest : public DocumentsTest {
 protected:
  // Puts the reader functions and a variable `d` in front of the script; `d` ends in a slash, so a
  // script can write `d + 'e.pptx'`. The directory is pasted into a single-quoted Python literal
  // and must hold no quote or backslash. It is created first because a script may write there
  // itself. An uncaught Python exception gives a non-zero exit and so fails the test, with the
  // script shown.
  std::string py(const std::string& script) {
    fs::create_directories(docs());
    const Ran r = python(std::string(kDeckReader) + "d = '" + docs().string() + "/'\n" + script);
    EXPECT_EQ(r.code, 0) << script;
    return r.out;
  }
  std::string create(const std::string& args_json) { return call("create_presentation", args_json); }
  // The operations come as JSON text and are parsed here, so a typing error in a test throws
  // before the call is made.
  std::string edit(const std::string& file, const std::string& ops_json) {
    return call("edit_presentation", boost::json::object{{"path", (docs() / file).string()}, {"operations", boost::json::parse(ops_json)}});
  }
  // Binary mode keeps the bytes as they are on disk, so two results can be compared for an
  // untouched file. A file that can't be opened gives an empty string.
  static std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // LibreOffice renders the decks in one run; each PDF's page count.
  std::vector<int> rendered_pages(const std::vector<std::string>& decks) {
    const fs::path out = dir_.path() / "pdf";
    // A profile inside the test's own directory keeps this run apart from the user's LibreOffice
    // settings and from an instance that is already running, which would otherwise hold the
    // profile lock.
    std::vector<std::string> argv = {"soffice", "-env:UserInstallation=file://" + (dir_.path() / "lo-profile").string(),
                                     "--headless", "--convert-to", "pdf", "--outdir", out.string()};
    for (const auto& f : decks) argv.push_back((docs() / f).string());
    EXPECT_EQ(run_program(argv).code, 0);
    std::vector<int> pages;
    // Each PDF takes the stem of its deck, so the decks of one call need different stems or they
    // would share one output file. The result keeps the order of `decks`.
    for (const auto& f : decks) {
      const Ran info = run_program({"pdfinfo", (out / (fs::path(f).stem().string() + ".pdf")).string()});
      const auto at = info.out.find("Pages:");
      // "Pages:" is six characters long and atoi skips the blanks after it, so "Pages:   7" gives
      // 7. Without such a line, as when the conversion made no PDF, the entry is -1 and the
      // comparison in the test fails.
      pages.push_back(at == std::string::npos ? -1 : std::atoi(info.out.c_str() + at + 6));
    }
    return pages;
  }
};

// Slides name their layout through `type` or get one from the fields they carry. The placeholders
// are then checked by reading the layout's own name from the package, not by its number.
TEST_F(CreateDeckTest, SlidesTakeTheirLayoutsPlaceholdersAndElements) {
  // The slide has neither title nor type: it gets the Title Slide layout and the deck's title. The
  // file name comes from the title as well, with the blank turned into an underscore.
  EXPECT_EQ(create(R"J({"title":"Quarterly Plan","slides":[{"content":"an overview"}]})J"),
            "Presentation created: **Quarterly_Plan.pptx**\nSlides: 1\nPath: `" + (docs() / "Quarterly_Plan.pptx").string() + "`");
  EXPECT_EQ(py("print(slides(d + 'Quarterly_Plan.pptx'))\n"), "[('Title Slide', ['Quarterly Plan', 'an overview'])]\n");
  // The three bullets cover the accepted forms: plain text, an object with text and level, and an
  // object without text, which ends up on the slide as its own JSON, {"x":1}. The file name gets
  // its extension added.
  EXPECT_THAT(create(R"J({"title":"B","filename":"bul","slides":[{"title":"Points","bullets":["one",{"text":"deeper","level":1},{"x":1}]}]})J"),
              StartsWith("Presentation created: **bul.pptx**\n"));
  // This name already has its extension, so none is added, but bul.pptx exists by now. The new
  // deck becomes bul-2.pptx and the first one stays, as the next check reads both.
  EXPECT_THAT(create(R"J({"title":"B","filename":"bul.pptx","slides":[{"type":"blank"}]})J"), StartsWith("Presentation created: **bul-2.pptx**\n"));
  EXPECT_EQ(py("print(slides(d + 'bul.pptx'), slides(d + 'bul-2.pptx'))\n"),
            "[('Title and Content', ['Points', 'one', 'deeper', '{\"x\":1}'])] [('Blank', [])]\n");
  // The level of a bullet comes back as indentation, two spaces for level 1.
  EXPECT_THAT(call("read_presentation", boost::json::object{{"path", (docs() / "bul.pptx").string()}}), HasSubstr("one\n  deeper\n"));
  const std::string info = call("presentation_info", boost::json::object{{"path", (docs() / "bul-2.pptx").string()}});
  EXPECT_THAT(info, HasSubstr("Slides: 1\nDimensions: 10.0\" x 7.5\"\n"));
  // The order matters: counted from 0, Blank is number 6 in this list, which is the number in the
  // error that the edit test expects from a deck with too few layouts.
  EXPECT_THAT(info, HasSubstr("Available layouts: Title Slide, Title and Content, Section Header, Two Content, Comparison, "
                              "Title Only, Blank, Content with Caption"));

  // Pictures, charts, tables and shapes; a part that fails costs only itself.
  fs::copy_file("/usr/share/icons/hicolor/16x16/apps/chromium.png", docs() / "pic.png");
  // Seven slides, each for another kind of part. The type "sparkline" stands for a chart type that
  // isn't known, and the chart shares its slide with a picture. The table rows have 2, 4 and 3
  // cells, with a null and a boolean among them. The last slide has a bad table colour and a
  // picture that doesn't exist, and the deck must still be made with all seven slides.
  EXPECT_THAT(create(R"J({"title":"Parts","slides":[
      {"type":"title","title":"Cover"},
      {"type":"section","title":"Part two","content":"sub"},
      {"title":"Chart","image":"pic.png","chart":{"type":"sparkline","categories":["a","b","c"],"series":[{"name":"n","values":[1,2,3]},{"values":[3,2,1]}],"title":"Growth","legend":false}},
      {"title":"Scatter","chart":{"type":"scatter","categories":[1,5,9],"series":[{"values":[2,4,8]}]}},
      {"title":"Grid","table":{"rows":[["h1","h2"],[1,2.5,null,true],["x","y","z"]],"header_color":"#112233","header_text_color":"FFFFFF","font_size":14}},
      {"title":"Shapes","shapes":[{"type":"oval","x":1,"y":1,"fill_color":"FF0000","text":"hi","text_color":"00FF00"},{"type":"line","width":3,"color":"0000FF","line_width":2}]},
      {"title":"Broken","table":{"rows":[["a"]],"header_color":"nope"},"image":"missing.png"}]})J"),
              StartsWith("Presentation created: **Parts.pptx**\nSlides: 7\n"));
  // `parts` follows the slide order, so parts[2] is the first chart, parts[3] the scatter,
  // parts[4] the table, parts[5] the shapes and parts[6] the failing slide. The unknown chart type
  // becomes clustered columns. The widest row has 4 cells, so each row gets 4. Font size 14 is
  // stored in hundredths of a point as 1400. The picture is 3657600 EMU wide, 4 inches at 914400
  // each. The line is a thin rectangle whose height and outline are both 25400 EMU, 2 points at
  // 12700 each.
  EXPECT_EQ(py("z = zipfile.ZipFile(d + 'Parts.pptx'); s = slides(d + 'Parts.pptx'); parts = slide_parts(z)\n"
               "print([n for n, t in s], s[1][1])\n"
               "rs = rels(z, parts[2]); chart = [t for k, t in rs.values() if k == 'chart'][0]\n"
               "c = ET.fromstring(z.read(chart)); crs = rels(z, chart)\n"
               "print(c.find('.//c:barChart/c:barDir', NS).get('val'), c.find('.//c:barChart/c:grouping', NS).get('val'), c.find('.//c:legend', NS), len(c.findall('.//c:ser', NS)))\n"
               "ext = c.find('c:externalData', NS).get(RID); print(crs[ext][0], crs[ext][1].endswith('.xlsx'), crs[ext][1] in z.namelist())\n"
               "print(sorted(k for k, t in rs.values()), ET.fromstring(z.read(parts[2])).find('.//p:pic/p:spPr/a:xfrm/a:ext', NS).get('cx'))\n"
               "sc = ET.fromstring(z.read([t for k, t in rels(z, parts[3]).values() if k == 'chart'][0]))\n"
               "print([v.text for v in sc.findall('.//c:xVal//c:v', NS)])\n"
               "tbl = ET.fromstring(z.read(parts[4])).find('.//a:tbl', NS); rows = tbl.findall('a:tr', NS)\n"
               "print(len(rows), [len(r.findall('a:tc', NS)) for r in rows], [''.join(t.text for t in c.iter('{%s}t' % NS['a'])) for c in rows[1].findall('a:tc', NS)])\n"
               "h = rows[0].find('a:tc', NS); print(h.find('.//a:rPr', NS).get('b'), h.find('.//a:rPr', NS).get('sz'), h.find('a:tcPr/a:solidFill/a:srgbClr', NS).get('val'))\n"
               "sh = ET.fromstring(z.read(parts[5])).findall('.//p:sp', NS)[-2:]\n"
               "print([s.find('.//a:prstGeom', NS).get('prst') for s in sh], sh[1].find('p:spPr/a:xfrm/a:ext', NS).get('cy'), sh[1].find('p:spPr/a:ln', NS).get('w'))\n"
               "print(len(ET.fromstring(z.read(parts[6])).findall('.//a:tbl', NS)), resolving(d + 'Parts.pptx'))\n"),
            "['Title Slide', 'Section Header', 'Title and Content', 'Title and Content', 'Title and Content', 'Title and Content', "
            "'Title and Content'] ['Part two', 'sub']\n"
            "col clustered None 2\n"
            "package True True\n"
            "['chart', 'image', 'slideLayout'] 3657600\n"
            "['1', '5', '9']\n"
            "3 [4, 4, 4] ['1', '2.5', '', 'True']\n"
            "1 1400 112233\n"
            "['ellipse', 'rect'] 25400 25400\n"
            "0 True\n");
  // One row for each deck created so far: Quarterly_Plan, bul, bul-2 and Parts.
  EXPECT_EQ(rows().size(), 4u);
  EXPECT_EQ(rendered_pages({"Quarterly_Plan.pptx", "bul.pptx", "Parts.pptx"}), (std::vector<int>{1, 1, 7}));
}

// A slide's own style is laid over the deck's, field by field: what the slide doesn't set still
// comes from the deck.
TEST_F(CreateDeckTest, StylesAreAppliedAndReadBack) {
  EXPECT_THAT(create(R"J({"title":"Styled","style":{"font":"Arial","title_color":"#AA0000","bold_title":false,"bg_color":"FFFFEE"},
      "slides":[{"title":"One","bullets":["a","b"],"style":{"font":"Calibri","text_size":20}},
                {"title":"Two","content":"c","style":{"font":"Calibri","bg_color":"000011"}},
                {"title":"Three","content":"d"}]})J"),
              StartsWith("Presentation created: **Styled.pptx**"));
  const std::string style = call("read_presentation_style", boost::json::object{{"path", (docs() / "Styled.pptx").string()}});
  // Slide 1 takes Calibri and size 20 from its own style, Calibri replacing the deck's Arial,
  // while background, title colour and bold come from the deck.
  EXPECT_THAT(style, HasSubstr("### Slide 1\n  Background: #FFFFEE\n  Title run: font=Calibri, color=#AA0000, bold=False\n"
                               "  Body run: font=Calibri, size=20\n"));
  // The summary holds one value per field though the slides differ. Slides 1 and 3 have background
  // FFFFEE and slide 2 has 000011; slides 1 and 2 use Calibri and slide 3 Arial. Both values
  // expected here are those of two slides out of three.
  EXPECT_THAT(style, HasSubstr("\"bg_color\": \"#FFFFEE\",\n  \"title_color\": \"#AA0000\",\n  \"font\": \"Calibri\",\n  \"bold_title\": false"));

  // One colour has five digits, the other has six characters that aren't hexadecimal, so length
  // and digits are each put to the test.
  const std::vector<std::string> bad = {R"J({"bg_color":"12345"})J", R"J({"title_color":"zzzzzz"})J"};
  for (const auto& s : bad) {
    EXPECT_THAT(create(R"J({"title":"Bad","slides":[{"title":"x"}],"style":)J" + s + "}"),
                StartsWith("Error creating presentation: invalid colour '")) << s;
  }
  // A bad colour in the deck's style stops the whole creation before a file appears, unlike the
  // bad table colour in the previous test, which cost just that table.
  EXPECT_FALSE(fs::exists(docs() / "Bad.pptx"));
}

// Operations run in the order of the list, and each index counts against the deck as the
// operations before it left it. One that can't be carried out adds its reason to the answer and
// the rest go on; an invalid colour or an entry that isn't an object ends the whole edit instead.
TEST_F(CreateDeckTest, EditsAddRemoveReorderRestyleAndReplace) {
  ASSERT_THAT(create(R"J({"title":"E","filename":"e","slides":[{"type":"title","title":"S0"},{"title":"S1","bullets":["keep old words"]},{"title":"S2"}]})J"),
              StartsWith("Presentation created: **e.pptx**"));
  // An entry without an action is taken by its fields: a title adds a slide, old_text replaces
  // text, a bare slide_index removes. The first reorder gives S2, S0, S1 and the next two change
  // nothing. "Added last" goes in at 3, "First" at the end and "Front" at 0, giving Front, S2, S0,
  // S1, Added last, First. So index 3 is S1 when its text is replaced, and removing index 1 drops
  // S2, which leaves the five slides that style_all reports.
  EXPECT_EQ(edit("e.pptx", R"J([
      {"action":"reorder_slides","order":[2,0,1]},
      {"action":"reorder_slides","order":[0,0,1]},
      {"action":"reorder_slides","order":[0,1]},
      {"title":"Added last","position":3},
      {"action":"section","title":"First"},
      {"type":"add_slide","title":"Front","bullets":["x"],"position":0},
      {"old_text":"old","new_text":"new","slide_index":3},
      {"action":"update_text","old_text":"absent","slide_index":4},
      {"action":"update_text","old_text":"a","slide_index":9},
      {"slide_index":1},
      {"action":"remove_slide","slide_index":42},
      {"action":"update_notes","slide_index":0},
      {"action":"style_slide","slide_index":0,"style":{"bg_color":"#010203"}},
      {"action":"style_all","style":{"text_color":"00AA00"}},
      {"action":"style_all"},
      {"action":"dance"}])J"),
            "Presentation edited: **e.pptx**\nOperations: reorder_slides: done; reorder_slides: invalid order (each index from 0 to 2 once); "
            "reorder_slides: order length mismatch; add_slide: done ('Added last'); add_slide: done ('First'); add_slide: done ('Front'); "
            "update_text: done; update_text: text not found; update_text: invalid slide_index 9; remove_slide: done (index 1); "
            "remove_slide: invalid index 42; update_notes: skipped (Keynote compatibility); style_slide: done (index 0); "
            "style_all: done (5 slides); style_all: skipped (no style); unknown operation: dance");
  // Five slide files in the package show that the removed slide's part is gone and not merely
  // dropped from the list. The second slide has no background, so style_slide stayed on slide 0.
  // The third has a title and a bullet but a single 00AA00, so text_color doesn't reach both.
  EXPECT_EQ(py("print(slides(d + 'e.pptx'), resolving(d + 'e.pptx'))\n"
               "z = zipfile.ZipFile(d + 'e.pptx'); parts = slide_parts(z)\n"
               "print(len([n for n in z.namelist() if re.match(r'ppt/slides/slide\\d+\\.xml$', n)]))\n"
               "first = ET.fromstring(z.read(parts[0])); third = ET.fromstring(z.read(parts[2]))\n"
               "print(first.find('p:cSld/p:bg//a:srgbClr', NS).get('val'), ET.fromstring(z.read(parts[1])).find('p:cSld/p:bg', NS))\n"
               "print([r.get('val') for r in third.iter('{%s}srgbClr' % NS['a'])])\n"),
            "[('Title and Content', ['Front', 'x']), ('Title Slide', ['S0']), ('Title and Content', ['S1', 'keep new words']), "
            "('Title and Content', ['Added last']), ('Section Header', ['First'])] True\n"
            "5\n"
            "010203 None\n"
            "['00AA00']\n");

  // A failing operation leaves the deck on disk as it was; skipped ones still rewrite it.
  const std::string before = bytes_of(docs() / "e.pptx");
  // Both lists open with a valid new slide. An unchanged file therefore proves that changes made
  // before the failing operation aren't saved either.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {R"J([{"title":"x"},{"action":"style_all","style":{"title_color":"12345g"}}])J", "Error: invalid colour '12345g'"},
      {R"J([{"title":"x"},"not an object"])J", "Error: an operation is not an object: \"not an object\""},
  };
  for (const auto& [ops, answer] : failing) {
    EXPECT_EQ(edit("e.pptx", ops), answer) << ops;
    EXPECT_EQ(bytes_of(docs() / "e.pptx"), before) << ops;
  }
  // The inode tells a replaced file from an untouched or overwritten one: writing into the
  // existing file would keep st_ino, while putting a new file in its place changes it. Both
  // operations below are skipped, so the bytes alone might not show that the deck was saved.
  struct stat st_before {}, st_after {};
  ::stat((docs() / "e.pptx").c_str(), &st_before);
  EXPECT_EQ(edit("e.pptx", R"J([{"action":"remove_slide"},{"action":"style_slide","slide_index":0}])J"),
            "Presentation edited: **e.pptx**\nOperations: remove_slide: skipped (no slide_index); style_slide: skipped (no style)");
  ::stat((docs() / "e.pptx").c_str(), &st_after);
  EXPECT_NE(st_before.st_ino, st_after.st_ino);

  // A template of five layouts: its slides go, its last layout stands in for Blank in a new
  // deck, and an edit asking for Blank fails.
  py("import shutil\nsrc = zipfile.ZipFile(d + 'e.pptx'); out = zipfile.ZipFile(d + 'five.pptx', 'w', zipfile.ZIP_DEFLATED)\n"
     "for n in src.namelist():\n"
     "    b = src.read(n)\n"
     "    if n == 'ppt/slideMasters/slideMaster1.xml':\n"
     "        b = re.sub(rb'(<p:sldLayoutIdLst>(?:<p:sldLayoutId [^>]*/>){5})(?:<p:sldLayoutId [^>]*/>)*', rb'\\1', b)\n"
     "    out.writestr(n, b)\n"
     "out.close()\n");
  EXPECT_THAT(create(R"J({"title":"T","filename":"from5","template":"five.pptx","slides":[{"type":"blank"},{"title":"c","bullets":["b"]}]})J"),
              StartsWith("Presentation created: **from5.pptx**\nSlides: 2\n"));
  // The template's layouts are numbered 0 to 4 and Comparison is number 4, so it takes the place
  // of number 6. Slide "c" asks for a layout that is still there and isn't affected.
  EXPECT_EQ(py("print(slides(d + 'from5.pptx'))\n"), "[('Comparison', []), ('Title and Content', ['c', 'b'])]\n");
  const std::string five = bytes_of(docs() / "from5.pptx");
  EXPECT_EQ(edit("from5.pptx", R"J([{"action":"add_slide","slide_type":"blank"}])J"), "Error: the deck has no layout 6");
  EXPECT_EQ(bytes_of(docs() / "from5.pptx"), five);

  // Each case breaks one argument and leaves the others usable: no path, no operations, and an
  // extension other than .pptx.
  const std::vector<std::pair<boost::json::object, std::string>> refused = {
      {{{"operations", boost::json::array{boost::json::object{}}}}, "Error: 'path' is required."},
      {{{"path", (docs() / "e.pptx").string()}}, "Error: 'operations' list is required."},
      {{{"path", (docs() / "pic.ppt").string()}, {"operations", boost::json::array{boost::json::object{}}}}, "Error: expected .pptx file, got '.ppt'."},
  };
  // The file has to exist before the loop, so that the answer can't be about a missing file
  // instead of the extension.
  std::ofstream(docs() / "pic.ppt") << "x";
  for (const auto& [args, answer] : refused) EXPECT_EQ(call("edit_presentation", args), answer);
  // The skipped and refused edits must not have cost e.pptx a slide, and from5.pptx must hold its
  // two new slides without the five of its template.
  EXPECT_EQ(rendered_pages({"e.pptx", "from5.pptx"}), (std::vector<int>{5, 2}));
}

}  // namespace
}  // namespace vexo::skills
