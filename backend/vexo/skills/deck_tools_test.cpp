/*
 * Runs the presentation tools by name on decks made for each test and checks the answers word for
 * word, along with the files left in the documents folder. The decks come from a Python script
 * instead of the project's own writer, so reading is tested against packages the project did not
 * produce. The merge and conversion tests share one folder and build on files from their earlier
 * steps, so the order of steps inside a test matters. Python, LibreOffice and pdfinfo have to be
 * installed for the whole set to pass.
 */
#include <algorithm>
#include <fstream>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "vexo/agent/test_processes.h"
#include "vexo/config/child_env.h"
#include "vexo/skills/output.h"
#include "vexo/skills/test_support.h"
#include "vexo/tools/subprocess_registry.h"

namespace vexo::skills {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A small deck written part by part with Python's zipfile: `slides` is a Python list of
// (shape-tree XML, notes text or None); the master has three named layouts.
constexpr const char* kDeckScript = R"PY(
import sys, zipfile
P = 'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
def rels(items):
    return '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' + ''.join(
        '<Relationship Id="%s" Type="%s%s" Target="%s"/>' % (i, R, t, g) for i, t, g in items) + '</Relationships>'
def deck(out, slides, cx=9144000, cy=6858000):
    z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)
    z.writestr('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/></Types>')
    z.writestr('_rels/.rels', rels([('rId1', 'officeDocument', 'ppt/presentation.xml')]))
    items = [('rId1', 'slideMaster', 'slideMasters/slideMaster1.xml')]
    ids = ''
    for n, (tree, notes) in enumerate(slides, 1):
        items.append(('rId%d' % (n + 1), 'slide', 'slides/slide%d.xml' % n))
        ids += '<p:sldId id="%d" r:id="rId%d"/>' % (255 + n, n + 1)
        z.writestr('ppt/slides/slide%d.xml' % n, '<p:sld %s><p:cSld>%s<p:spTree>%s</p:spTree></p:cSld></p:sld>' % (P, tree[0], tree[1]))
        srels = [('rId1', 'slideLayout', '../slideLayouts/slideLayout1.xml')]
        if notes is not None:
            srels.append(('rId2', 'notesSlide', '../notesSlides/notesSlide%d.xml' % n))
            z.writestr('ppt/notesSlides/notesSlide%d.xml' % n, '<p:notes %s><p:cSld><p:spTree><p:sp><p:nvSpPr><p:cNvPr id="2" name="n"/><p:cNvSpPr/><p:nvPr><p:ph type="body" idx="1"/></p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:p><a:r><a:t>%s</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:notes>' % (P, notes))
        z.writestr('ppt/slides/_rels/slide%d.xml.rels' % n, rels(srels))
    z.writestr('ppt/presentation.xml', '<p:presentation %s><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst><p:sldIdLst>%s</p:sldIdLst><p:sldSz cx="%d" cy="%d"/></p:presentation>' % (P, ids, cx, cy))
    z.writestr('ppt/_rels/presentation.xml.rels', rels(items))
    names = ['Title Slide', 'Title and Content', 'Blank']
    z.writestr('ppt/slideMasters/slideMaster1.xml', '<p:sldMaster %s><p:cSld><p:spTree/></p:cSld><p:sldLayoutIdLst>%s</p:sldLayoutIdLst></p:sldMaster>' % (P, ''.join('<p:sldLayoutId id="%d" r:id="rId%d"/>' % (2147483649 + i, i + 1) for i in range(3))))
    z.writestr('ppt/slideMasters/_rels/slideMaster1.xml.rels', rels([('rId%d' % (i + 1), 'slideLayout', '../slideLayouts/slideLayout%d.xml' % (i + 1)) for i in range(3)]))
    for i, name in enumerate(names, 1):
        z.writestr('ppt/slideLayouts/slideLayout%d.xml' % i, '<p:sldLayout %s><p:cSld name="%s"><p:spTree/></p:cSld></p:sldLayout>' % (P, name))
    z.close()
def sp(idx, paragraphs):
    ph = '' if idx is None else ('<p:ph/>' if idx == 0 else '<p:ph idx="%d"/>' % idx)
    return '<p:sp><p:nvSpPr><p:cNvPr id="3" name="s"/><p:cNvSpPr/><p:nvPr>%s</p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/>%s</p:txBody></p:sp>' % (ph, ''.join(paragraphs))
def para(text, lvl=0, rpr=''):
    return '<a:p>%s<a:r>%s<a:t>%s</a:t></a:r></a:p>' % ('<a:pPr lvl="%d"/>' % lvl if lvl else '', rpr, text)
def bg(color):
    return '<p:bg><p:bgPr><a:solidFill><a:srgbClr val="%s"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>' % color
)PY";

// Adds to the document fixture a way to write a deck from a few lines of Python and a way to run a
// tool on a file in the documents folder.
class DeckReadersTest : public DocumentsTest {
 protected:
  // `body` is Python source that runs after the shared definitions and after `out` has been set to
  // the target path, so it can call deck() and then go on to patch the file it wrote.
  void deck(const std::string& name, const std::string& body) {
    fs::create_directories(docs());
    const Ran r = python(std::string(kDeckScript) + "out = '" + (docs() / name).string() + "'\n" + body);
    // A fatal assertion in a helper leaves only the helper. The test itself goes on, so after a
    // script error the later checks fail as well; the printed body shows which deck was at fault.
    ASSERT_EQ(r.code, 0) << body;
  }
  // Passes the absolute path, so the answer does not depend on how a tool resolves relative names.
  std::string on(const std::string& tool, const std::string& file) {
    return call(tool, boost::json::object{{"path", (docs() / file).string()}});
  }
};

TEST_F(DeckReadersTest, ReadsTextsWithLevelsAndNotes) {
  // The first slide covers trimming (" Plan " becomes "Plan"), indentation by two spaces for level
  // 1 and the dropping of a paragraph that is only blanks. The second has neither shapes nor notes
  // and still gets its heading. The third has text in a shape that is no placeholder, and notes of
  // blanks only, which must not produce a notes line.
  deck("d.pptx",
       "deck(out, [(('', sp(0, [para(' Plan ')]) + sp(1, [para('one'), para('two', 1), para('  ')])), 'Say hi'),\n"
       "           (('', ''), None), (('', sp(None, [para('free')])), '  ')])\n");
  EXPECT_EQ(on("read_presentation", "d.pptx"),
            "**d.pptx** — 3 slides\n\n### Slide 1\nPlan\none\n  two\n\n*Notes:* Say hi\n\n### Slide 2\n\n### Slide 3\nfree\n");
  // The script's default size of 9144000 by 6858000 units is 10.0 by 7.5 inches at 914400 to the
  // inch. The layout names are expected in the order of the master's layout list.
  EXPECT_EQ(on("presentation_info", "d.pptx"),
            "**d.pptx**\nSlides: 3\nDimensions: 10.0\" x 7.5\"\nSize: " + human_size(fs::file_size(docs() / "d.pptx")) +
                "\nAvailable layouts: Title Slide, Title and Content, Blank");
  // A deck without slides must still open. Its width of 12192000 units is 13.33 inches, shown with
  // one decimal as 13.3.
  deck("wide.pptx", "deck(out, [], cx=12192000, cy=6858000)\n");
  EXPECT_THAT(on("presentation_info", "wide.pptx"), HasSubstr("Slides: 0\nDimensions: 13.3\" x 7.5\"\n"));

  fs::create_directories(docs());
  // Both files hold junk. The first is refused for its extension, the second has the right
  // extension and fails on opening. For the latter only the start of the message is compared, as
  // the rest depends on the cause reported.
  std::ofstream(docs() / "x.ppt") << "x";
  std::ofstream(docs() / "bad.pptx") << "not a zip";
  EXPECT_EQ(on("read_presentation", "x.ppt"), "Error: expected .pptx file, got '.ppt'.");
  EXPECT_THAT(on("presentation_info", "bad.pptx"), StartsWith("Error opening presentation: "));
  EXPECT_EQ(call("read_presentation_style", R"({"path":""})"), "Error: 'path' is required.");
  EXPECT_EQ(on("read_presentation", "none.pptx"), "Error: file not found: " + (docs() / "none.pptx").string());
}

TEST_F(DeckReadersTest, StyleAnalysisSuggestsWhatTheDeckUsesMost) {
  // The runs carry what the analysis has to normalise: the title size 3250 is 32.5 points and is
  // reported as 32, and the colour 1f2937 is reported in capitals. The title states b="0", so
  // bold=False is listed, while the body run states nothing about bold and gets no such entry. Its
  // theme colour tx1 is not an explicit one and is left out as well.
  deck("s.pptx",
       "t = lambda font, b: '<a:rPr lang=\"en\" sz=\"3250\" b=\"%s\"><a:solidFill><a:srgbClr val=\"1f2937\"/></a:solidFill><a:latin typeface=\"%s\"/></a:rPr>' % (b, font)\n"
       "body = '<a:rPr sz=\"1800\"><a:solidFill><a:schemeClr val=\"tx1\"/></a:solidFill><a:latin typeface=\"Calibri\"/></a:rPr>'\n"
       "deck(out, [((bg('112233'), sp(0, [para('T', rpr=t('Arial', 0))]) + sp(1, [para('b', rpr=body)])), None),\n"
       "           ((bg('445566'), sp(0, [para('U', rpr=t('Arial', 0))])), None),\n"
       "           ((bg('445566'), ''), None), ((bg('112233'), ''), None), (('', sp(1, [para('plain')])), None)])\n");
  // Two choices are pinned here. Each background occurs on two slides, and the tie goes to
  // #112233, the one on slide 1. The suggested font is Calibri from the single body run, although
  // Arial occurs in two title runs, so body text takes precedence over the plain count. No text
  // colour is suggested, since no body run gives one.
  EXPECT_EQ(on("read_presentation_style", "s.pptx"),
            "**s.pptx** — style analysis (5 slides)\n\n"
            "### Slide 1\n  Background: #112233\n  Title run: font=Arial, size=32, color=#1F2937, bold=False\n"
            "  Body run: font=Calibri, size=18\n\n"
            "### Slide 2\n  Background: #445566\n  Title run: font=Arial, size=32, color=#1F2937, bold=False\n\n"
            "### Slide 3\n  Background: #445566\n\n### Slide 4\n  Background: #112233\n\n"
            "### Slide 5\n  (no explicit styling detected — uses theme defaults)\n\n---\n"
            "**suggested_style** (pass directly to create_presentation `style` param):\n```json\n{\n"
            "  \"bg_color\": \"#112233\",\n  \"title_color\": \"#1F2937\",\n  \"font\": \"Calibri\",\n"
            "  \"title_size\": 32,\n  \"bold_title\": false,\n  \"text_size\": 18\n}\n```");
  // The font name reaches Python as real characters, and the JSON must come back in pure ASCII.
  // U+1F600 lies beyond four hex digits and therefore needs a surrogate pair: 0xF600 above 0x10000
  // splits into d83d and de00.
  deck("t.pptx",
       "deck(out, [(('', sp(0, [para('T', rpr='<a:rPr><a:latin typeface=\"Gr\u00fc\U0001F600\"/></a:rPr>')])), None)])\n");
  EXPECT_THAT(on("read_presentation_style", "t.pptx"),
              HasSubstr("```json\n{\n  \"font\": \"Gr\\u00fc\\ud83d\\ude00\"\n}\n```"));
}

// Decks of 2, 3 and 4 slides, the second with a picture and an external link on its first
// slide, merged and then converted by LibreOffice.
TEST_F(DeckReadersTest, MergeCarriesShapesWithTheirPartsAndConvertsToPdf) {
  deck("a.pptx", "deck(out, [(('', sp(0, [para('A%d' % i)])), None) for i in range(2)])\n");
  // deck() gives a slide only its layout and notes relationships, so the ids rId6 and rId7 used by
  // the picture have to be added afterwards. Zip entries cannot be replaced in place; the script
  // reads all of them into memory, edits the slide's relationships and the content types, and
  // writes the archive anew.
  deck("b.pptx",
       "import base64\n"
       "png = base64.b64decode('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==')\n"
       "pic = '<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"p\"><a:hlinkClick r:id=\"rId7\"/></p:cNvPr><p:cNvPicPr/><p:nvPr/></p:nvPicPr>"
       "<p:blipFill><a:blip r:embed=\"rId6\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>"
       "<p:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"914400\" cy=\"914400\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>'\n"
       "deck(out, [(('', sp(0, [para('B%d' % i)]) + (pic if i == 0 else '')), None) for i in range(3)])\n"
       "z = zipfile.ZipFile(out, 'a')\n"
       "z.writestr('ppt/media/image1.png', png)\n"
       "z.close()\n"
       "import shutil, os\n"
       "src = zipfile.ZipFile(out); items = {n: src.read(n) for n in src.namelist()}; src.close()\n"
       "items['ppt/slides/_rels/slide1.xml.rels'] = items['ppt/slides/_rels/slide1.xml.rels'].replace(b'</Relationships>', "
       "b'<Relationship Id=\"rId6\" Type=\"' + R.encode() + b'image\" Target=\"../media/image1.png\"/>"
       "<Relationship Id=\"rId7\" Type=\"' + R.encode() + b'hyperlink\" Target=\"https://example.org/\" TargetMode=\"External\"/></Relationships>')\n"
       "items['[Content_Types].xml'] = items['[Content_Types].xml'].replace(b'<Default Extension=\"xml\"', b'<Default Extension=\"png\" ContentType=\"image/png\"/><Default Extension=\"xml\"')\n"
       "z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)\n"
       "[z.writestr(n, b) for n, b in items.items()]\n"
       "z.close()\n");
  deck("c.pptx", "deck(out, [(('', sp(0, [para('C%d' % i)])), None) for i in range(4)])\n");
  // Builds the JSON list of absolute paths; the order of names is the order of merging.
  const auto paths = [&](std::initializer_list<const char*> names) {
    boost::json::array a;
    for (const char* n : names) a.emplace_back((docs() / n).string());
    return a;
  };
  // The refusals come first, while no merged file exists yet, so the check after them can show
  // that a failed merge leaves nothing under the default output name.
  EXPECT_EQ(call("presentation_operations", boost::json::object{{"operation", "merge"}, {"paths", paths({"a.pptx"})}}),
            "Error: 'paths' must contain at least 2 presentation files.");
  EXPECT_EQ(call("presentation_operations",
                 boost::json::object{{"operation", "merge"}, {"paths", paths({"a.pptx", "gone.pptx"})}}),
            "Error: file not found: " + (docs() / "gone.pptx").string());
  EXPECT_FALSE(fs::exists(docs() / "merged_presentation.pptx"));
  // No output path is given, so the default name is used. The total is 2 + 3 + 4 = 9 slides.
  EXPECT_EQ(call("presentation_operations",
                 boost::json::object{{"operation", "merge"}, {"paths", paths({"a.pptx", "b.pptx", "c.pptx"})}}),
            "Merged 3 presentations into **merged_presentation.pptx**\nTotal slides: 9\nPath: `" +
                (docs() / "merged_presentation.pptx").string() + "`");
  // Slides follow the order of the paths: both of a.pptx, then those of b.pptx. The picture on B0
  // adds no text.
  EXPECT_THAT(on("read_presentation", "merged_presentation.pptx"),
              StartsWith("**merged_presentation.pptx** — 9 slides\n\n### Slide 1\nA0\n\n### Slide 2\nA1\n\n### Slide 3\nB0\n"));
  // Every internal relationship of the merged package resolves to a part it holds.
  const Ran check = python(
      "import zipfile, posixpath\nz = zipfile.ZipFile('" + (docs() / "merged_presentation.pptx").string() + "')\n"
      "import xml.etree.ElementTree as E\nnames = set(z.namelist()); bad = []; images = 0\n"
      "for n in names:\n"
      "  if not n.endswith('.rels'): continue\n"
      "  base = posixpath.dirname(posixpath.dirname(n))\n"
      "  for r in E.fromstring(z.read(n)):\n"
      "    if r.get('TargetMode') == 'External': continue\n"
      "    t = r.get('Target'); p = t[1:] if t.startswith('/') else posixpath.normpath(posixpath.join(base, t))\n"
      "    images += r.get('Type').endswith('/image')\n"
      "    if p not in names: bad.append((n, t))\n"
      "print(bad, images)\n");
  // The empty list means that no internal target is missing. The 1 is the number of image
  // relationships in the whole package, so the picture was carried over and linked exactly once.
  // The web link is skipped by the script, since an external target is no part.
  EXPECT_EQ(check.out, "[] 1\n");

  // With deck.pdf present the conversion writes deck-2.pdf, one page a slide.
  fs::copy_file(docs() / "merged_presentation.pptx", docs() / "deck.pptx");
  // Its content is compared after the conversion, to show that an existing file is not
  // overwritten.
  std::ofstream(docs() / "deck.pdf") << "old";
  const std::string converted =
      call("presentation_operations", boost::json::object{{"operation", "convert_to_pdf"}, {"path", (docs() / "deck.pptx").string()}});
  EXPECT_THAT(converted, StartsWith("Converted **deck.pptx** to PDF\nSize: "));
  EXPECT_THAT(converted, HasSubstr("\nPath: `" + (docs() / "deck-2.pdf").string() + "`\n\n\n🌐PREVIEW:"));
  // The page count must equal the nine slides of the merged deck. The spaces are part of pdfinfo's
  // column layout and are matched literally.
  EXPECT_EQ(run_program({"pdfinfo", (docs() / "deck-2.pdf").string()}).out.find("Pages:           9") != std::string::npos, true);
  std::ifstream old(docs() / "deck.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");
  // Counts names that start with a dot; each comparison adds 0 or 1.
  std::size_t hidden = 0;
  for (const auto& e : fs::directory_iterator(docs())) hidden += e.path().filename().string().front() == '.';
  EXPECT_EQ(hidden, 0u) << "the work folders are removed";
  // Just the two successful operations are recorded, in the order they ran. The refused merges and
  // the deck copied by hand leave no row.
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"merged_presentation", "pptx"}, {"deck-2", "pdf"}}));

  // Points the programs' search path at a folder that does not exist, so that soffice cannot be
  // found even where it is installed.
  config::set_child_variable("PATH", (docs() / "nowhere").string());
  const std::string without =
      call("presentation_operations", boost::json::object{{"operation", "convert_to_pdf"}, {"path", (docs() / "a.pptx").string()}});
  // Restored from this process's own PATH before the result is checked, so the calls that follow
  // run with the usual search path again.
  config::set_child_variable("PATH", std::getenv("PATH"));
  EXPECT_EQ(without, "Error: LibreOffice (soffice) is required for PPTX→PDF conversion. Install with `brew install --cask libreoffice` (macOS).");
  EXPECT_FALSE(fs::exists(docs() / "a.pdf"));
  // An operation of blanks counts as missing, and the unknown one is echoed in lower case, "Split"
  // as 'split'. Neither call names a file, so these answers depend on the arguments alone.
  EXPECT_EQ(call("presentation_operations", R"({"operation":" "})"), "Error: 'operation' is required (merge or convert_to_pdf).");
  EXPECT_EQ(call("presentation_operations", R"({"operation":"Split"})"), "Error: unknown operation 'split'. Supported: merge, convert_to_pdf.");
  EXPECT_EQ(call("presentation_operations", R"({"operation":"convert_to_pdf"})"), "Error: 'path' is required for convert_to_pdf.");
}

// A merge carries a picture's bytes as they are, and refuses a picture whose bytes fail their
// checksum in the source, writing nothing.
TEST_F(DeckReadersTest, MergeCarriesPartsAsTheyAreAndRefusesOnesThatDoNotRead) {
  // The picture is written with ZIP_STORED, so its bytes appear uncompressed in the file and the
  // altered deck below can find them by searching for IHDR. Six bytes on is inside the image width
  // that follows those four letters. The flip is made in the raw file without touching the
  // checksum kept by the archive, so the entry still exists but no longer matches it.
  const std::string picture_deck =
      "import base64\n"
      "png = base64.b64decode('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==')\n"
      "pic = '<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"p\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>"
      "<p:blipFill><a:blip r:embed=\"rId6\"/></p:blipFill><p:spPr/></p:pic>'\n"
      "deck(out, [(('', sp(0, [para('P')]) + pic), None)])\n"
      "src = zipfile.ZipFile(out); items = {n: src.read(n) for n in src.namelist()}; src.close()\n"
      "items['ppt/slides/_rels/slide1.xml.rels'] = items['ppt/slides/_rels/slide1.xml.rels'].replace(b'</Relationships>', "
      "b'<Relationship Id=\"rId6\" Type=\"' + R.encode() + b'image\" Target=\"../media/image1.png\"/></Relationships>')\n"
      "z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)\n"
      "[z.writestr(n, b) for n, b in items.items()]\n"
      "z.writestr('ppt/media/image1.png', png, zipfile.ZIP_STORED)\n"
      "z.close()\n";
  deck("a.pptx", "deck(out, [(('', sp(0, [para('A')])), None)])\n");
  deck("pic.pptx", picture_deck);
  // The same deck with one bit of the stored picture flipped.
  deck("bad.pptx", picture_deck +
                       "data = bytearray(open(out, 'rb').read()); data[data.index(b'IHDR') + 6] ^= 1\n"
                       "open(out, 'wb').write(bytes(data))\n");
  // Merges a.pptx with the named deck. The intact and the damaged picture thus go through the same
  // call, and each gets its own output name, so the file of one cannot hide a failure of the
  // other.
  const auto merge = [&](const char* second, const char* output) {
    boost::json::array paths{(docs() / "a.pptx").string(), (docs() / second).string()};
    return call("presentation_operations", boost::json::object{{"operation", "merge"}, {"paths", paths}, {"output_path", output}});
  };
  EXPECT_THAT(merge("pic.pptx", "good.pptx"), StartsWith("Merged 2 presentations into **good.pptx**\nTotal slides: 2\n"));
  // Lists the media parts of the merged deck whose bytes equal the source picture. One name is
  // expected, so the picture is neither altered nor stored twice, and it keeps its name because
  // a.pptx has no media to clash with.
  const Ran same = python("import zipfile\na = zipfile.ZipFile('" + (docs() / "pic.pptx").string() + "').read('ppt/media/image1.png')\n"
                          "m = zipfile.ZipFile('" + (docs() / "good.pptx").string() + "')\n"
                          "print([n for n in m.namelist() if n.startswith('ppt/media/') and m.read(n) == a])\n");
  EXPECT_EQ(same.out, "['ppt/media/image1.png']\n");
  // The message has to name the part that failed. The check below it makes sure that no
  // half-written deck stays behind.
  EXPECT_THAT(merge("bad.pptx", "bad-merge.pptx"), StartsWith("Error merging presentations: cannot read part ppt/media/image1.png"));
  EXPECT_FALSE(fs::exists(docs() / "bad-merge.pptx"));
}

// Runs one conversion as a separate coroutine and reports through `result`, which is set last and
// so doubles as the signal that it has finished. `ctx` and `result` are references: the caller
// must keep both alive until `result` holds a value. The path is taken by value, so a temporary
// may be passed.
net::awaitable<void> convert_to_pdf(tools::ToolContext& ctx, fs::path deck, std::optional<std::string>& result) {
  boost::json::object args;  // (GCC 12 cannot take an initializer list in a coroutine)
  args["operation"] = "convert_to_pdf";
  args["path"] = deck.string();
  result = co_await tools::dispatch_tool(ctx, "presentation_operations", args);
}

// A stop of the conversation during a conversion ends LibreOffice and every process it
// started, and leaves neither a PDF nor a work folder.
TEST_F(DeckReadersTest, AStopDuringAConversionLeavesNoLibreOffice) {
  deck("stop.pptx", "deck(out, [(('', sp(0, [para('Stop')])), None)])\n");
  // Stays 0 until the conversion's process has been seen, which the assertion after the run relies
  // on.
  int group = 0;
  std::vector<std::string> before_stop;
  // The lambda is called at once and its coroutine uses the captured locals by reference. That
  // works because the lambda object lives until the end of this full expression, by which time
  // run_io has returned the answer.
  const std::string answer = run_io([&]() -> net::awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::optional<std::string> result;
    auto ctx = tools::ToolContext::tunnel();
    // Started detached so that this coroutine can watch and stop the conversion while it runs. The
    // loop allows at least 6000 waits of 10 ms, a minute, and ends early if the conversion
    // finishes by itself.
    boost::asio::co_spawn(ex, convert_to_pdf(ctx, docs() / "stop.pptx", result), boost::asio::detached);
    // Waits for the launcher to have started LibreOffice's own program in its group.
    for (int i = 0; i < 6000 && !result; ++i) {
      // The process registry gives the pid under the tool's name. It is used as the group id too,
      // which takes the launcher to be the leader of its own process group.
      for (const auto& p : tools::tracked())
        if (p.tool_name == "presentation_operations") group = p.pid;
      if (group) {
        // Stopping as soon as the launcher shows up would prove little; the point is that the
        // child it started, soffice.bin, ends as well.
        before_stop = vexo::test_support::live_names_in_group(group);
        if (std::find(before_stop.begin(), before_stop.end(), "soffice.bin") != before_stop.end()) break;
      }
      // Suspending hands the executor back to the conversion, which needs it to make progress.
      co_await net::sleep_for(std::chrono::milliseconds(10));
    }
    // The stop goes by sequence id, as for a whole conversation, not by the pid found above. The
    // wait that follows has no limit: the conversion still refers to `ctx` and `result` in this
    // frame, so returning earlier would leave it with dangling references.
    co_await tools::kill_by_sequence(tools::kTunnelSequenceId);
    while (!result) co_await net::sleep_for(std::chrono::milliseconds(10));
    co_return *result;
  }());
  // Fatal, because with a group of 0 the process checks below would not be about the conversion at
  // all.
  ASSERT_NE(group, 0) << answer;
  // Tells a stop that came too early apart from one that worked: without soffice.bin running
  // beforehand, an empty group afterwards would not show that it was ended.
  EXPECT_TRUE(std::find(before_stop.begin(), before_stop.end(), "soffice.bin") != before_stop.end())
      << "LibreOffice was still starting; the stop came before it ran";
  EXPECT_THAT(answer, StartsWith("Error: conversion failed."));
  // Looks at the whole group, so a child that outlived the launcher would be counted too.
  EXPECT_EQ(vexo::test_support::live_in_group(group), 0);
  EXPECT_FALSE(fs::exists(docs() / "stop.pdf"));
  for (const auto& e : fs::directory_iterator(docs())) EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
}

}  // namespace
}  // namespace vexo::skills
