/*
 * Builds, in memory, the parts of an empty Word package as XML text keyed by part name. Some parts
 * are fixed strings, while the heading styles and the list levels are generated in loops, since
 * they differ just by level, size or indent. docx_base_parts() joins the pieces and hands them
 * over. The parts refer to one another by path and number: content types and relationships name
 * part paths, and list styles name numbering instances, so a renamed path or changed number has to
 * be changed on both sides. Nothing is cached, so callers get a fresh map from each call.
 */
#include "vexo/skills/office/docx_base.h"

namespace vexo::office {

namespace {

// A part takes its type from an Override when it has one, otherwise from the Default for its
// extension. The Word parts need their Override, since the xml Default would make them plain
// application/xml. A part added to docx_base_parts() needs an entry here too, unless a Default
// already fits it.
constexpr const char* kContentTypes = R"X(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/><Default Extension="jpeg" ContentType="image/jpeg"/><Default Extension="jpg" ContentType="image/jpeg"/><Default Extension="gif" ContentType="image/gif"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/><Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"/><Override PartName="/word/settings.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml"/><Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/><Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/></Types>)X";

// Targets here resolve from the package root. A reader finds the main part through the
// officeDocument relationship type, so this entry and the key in docx_base_parts() have to name
// the same path.
constexpr const char* kPackageRels = R"X(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/></Relationships>)X";

// Targets here resolve from the folder of the main part, so styles.xml means word/styles.xml. Ids
// have to be unique just within one rels part, which is why rId1 can also appear in the package's
// own relationships.
constexpr const char* kDocumentRels = R"X(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering" Target="numbering.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings" Target="settings.xml"/></Relationships>)X";

// The body starts without a paragraph, holding just its section properties, which must stay its
// last child. Sizes are twips: 1440 is one inch, so the text is 11906 - 2 * 1440 = 9026 wide. The
// body itself uses none of the r, wp, a and pic prefixes; declared on the root, they are in scope
// for links and pictures added later.
constexpr const char* kDocument = R"X(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body><w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="720" w:footer="720" w:gutter="0"/><w:cols w:space="720"/></w:sectPr></w:body></w:document>)X";

// Opens w:styles and leaves it open: heading_styles() and then kStylesTail must follow to make
// well-formed XML. Font sizes are half points, so the default 22 is 11 pt and Title's 56 is 28 pt.
// With lineRule auto, line counts 240ths of a line, so 259 is about 1.08 lines; after counts
// twentieths of a point, so 160 is 8 pt.
constexpr const char* kStylesHead = R"X(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="Calibri" w:cs="Calibri"/><w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after="160" w:line="259" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults><w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style><w:style w:type="character" w:default="1" w:styleId="DefaultParagraphFont"><w:name w:val="Default Paragraph Font"/><w:uiPriority w:val="1"/><w:semiHidden/></w:style><w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/><w:semiHidden/><w:tblPr><w:tblInd w:w="0" w:type="dxa"/><w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:w="108" w:type="dxa"/><w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style><w:style w:type="numbering" w:default="1" w:styleId="NoList"><w:name w:val="No List"/><w:semiHidden/></w:style><w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:spacing w:after="80"/></w:pPr><w:rPr><w:sz w:val="56"/><w:szCs w:val="56"/></w:rPr></w:style>)X";

// Ends with the closing tag of w:styles, so it has to come last. List Bullet and List Number point
// at numbering instances 1 and 2, which numbering() defines and kBulletNum and kNumberNum repeat;
// change them together. Table Grid sets its own spacing so that the default 8 pt after a paragraph
// does not stretch the rows.
constexpr const char* kStylesTail = R"X(<w:style w:type="paragraph" w:styleId="ListBullet"><w:name w:val="List Bullet"/><w:basedOn w:val="Normal"/><w:qFormat/><w:pPr><w:numPr><w:numId w:val="1"/></w:numPr><w:ind w:left="360" w:hanging="360"/></w:pPr></w:style><w:style w:type="paragraph" w:styleId="ListNumber"><w:name w:val="List Number"/><w:basedOn w:val="Normal"/><w:qFormat/><w:pPr><w:numPr><w:numId w:val="2"/></w:numPr><w:ind w:left="360" w:hanging="360"/></w:pPr></w:style><w:style w:type="paragraph" w:styleId="Quote"><w:name w:val="Quote"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:ind w:left="720" w:right="720"/></w:pPr><w:rPr><w:i/><w:color w:val="404040"/></w:rPr></w:style><w:style w:type="paragraph" w:styleId="Header"><w:name w:val="header"/><w:basedOn w:val="Normal"/><w:pPr><w:tabs><w:tab w:val="center" w:pos="4680"/><w:tab w:val="right" w:pos="9360"/></w:tabs><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr></w:style><w:style w:type="paragraph" w:styleId="Footer"><w:name w:val="footer"/><w:basedOn w:val="Normal"/><w:pPr><w:tabs><w:tab w:val="center" w:pos="4680"/><w:tab w:val="right" w:pos="9360"/></w:tabs><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr></w:style><w:style w:type="character" w:styleId="Hyperlink"><w:name w:val="Hyperlink"/><w:basedOn w:val="DefaultParagraphFont"/><w:rPr><w:color w:val="0563C1"/><w:u w:val="single"/></w:rPr></w:style><w:style w:type="table" w:styleId="TableGrid"><w:name w:val="Table Grid"/><w:basedOn w:val="TableNormal"/><w:pPr><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr><w:tblPr><w:tblBorders><w:top w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:left w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:bottom w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:right w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:insideH w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:insideV w:val="single" w:sz="4" w:space="0" w:color="auto"/></w:tblBorders></w:tblPr></w:style></w:styles>)X";

// Without compatibilityMode 15 Word would open the document in compatibility mode.
constexpr const char* kSettings = R"X(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:settings xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:defaultTabStop w:val="720"/><w:characterSpacingControl w:val="doNotCompress"/><w:compat><w:compatSetting w:name="compatibilityMode" w:uri="http://schemas.microsoft.com/office/word" w:val="15"/></w:compat></w:settings>)X";

constexpr const char* kCore = R"X(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:title></dc:title><dc:creator></dc:creator></cp:coreProperties>)X";

constexpr const char* kApp = R"X(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"><Application>Halvo Zadaz</Application></Properties>)X";

// Headings 4 to 9 have the body's 11 pt and stand out from it by bold and spacing alone.
std::string heading_styles() {
  // Sizes in half points, levels 1 to 9.
  static const int sizes[9] = {32, 26, 24, 22, 22, 22, 22, 22, 22};
  std::string out;
  for (int level = 1; level <= 9; ++level) {
    const std::string n = std::to_string(level);
    // Level 1 gives the id Heading1, the stored name "heading 1", outline level 0 (these count
    // from zero) and size 32, which is 16 pt. Word knows its built-in headings by the lower-case
    // stored name. keepNext holds a heading on the same page as the paragraph after it.
    out += "<w:style w:type=\"paragraph\" w:styleId=\"Heading" + n + "\"><w:name w:val=\"heading " + n +
           "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:keepNext/>"
           "<w:keepLines/><w:spacing w:before=\"240\" w:after=\"80\"/><w:outlineLvl w:val=\"" +
           std::to_string(level - 1) + "\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"" +
           std::to_string(sizes[level - 1]) + "\"/><w:szCs w:val=\"" + std::to_string(sizes[level - 1]) +
           "\"/></w:rPr></w:style>";
  }
  return out;
}

// Defines one bullet and one decimal list of nine levels, then one instance of each for the list
// styles to use.
std::string numbering() {
  std::string bullet, decimal;
  static const char* bullets[3] = {"\xE2\x80\xA2", "o", "\xE2\x96\xAA"};
  for (int l = 0; l < 9; ++l) {
    const std::string lvl = std::to_string(l);
    // The indent grows by a quarter inch a level: level 0 gets 360 twips, level 2 gets 1080. The
    // hanging 360 puts the marker to the left of the text by that amount.
    const std::string ind = "<w:pPr><w:ind w:left=\"" + std::to_string(360 * (l + 1)) + "\" w:hanging=\"360\"/></w:pPr>";
    // The three markers repeat, so level 3 shows the marker of level 0 again.
    bullet += "<w:lvl w:ilvl=\"" + lvl + "\"><w:start w:val=\"1\"/><w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"" +
              bullets[l % 3] + "\"/><w:lvlJc w:val=\"left\"/>" + ind + "</w:lvl>";
    // %N in lvlText stands for the current count of the Nth level, counted from one, hence l + 1.
    // Level 2 gets "%3.", so it shows its own count alone and not a chain such as 1.1.1.
    decimal += "<w:lvl w:ilvl=\"" + lvl + "\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%" +
               std::to_string(l + 1) + ".\"/><w:lvlJc w:val=\"left\"/>" + ind + "</w:lvl>";
  }
  // The schema wants the abstractNum elements before the num elements. Instance 1 uses definition
  // 0 (bullets) and instance 2 uses definition 1 (decimal), the same pairs as the constants in the
  // header.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:abstractNum w:abstractNumId=\"0\"><w:multiLevelType w:val=\"hybridMultilevel\"/>" + bullet +
         "</w:abstractNum><w:abstractNum w:abstractNumId=\"1\"><w:multiLevelType w:val=\"hybridMultilevel\"/>" +
         decimal + "</w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
         "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num></w:numbering>";
}

}  // namespace

std::map<std::string, std::string> docx_base_parts() {
  // The map sorts by name, so iteration starts with [Content_Types].xml whatever the order written
  // here: '[' sorts before '_' and before lower-case letters.
  return {
      {"[Content_Types].xml", kContentTypes},
      {"_rels/.rels", kPackageRels},
      {"word/_rels/document.xml.rels", kDocumentRels},
      {"word/document.xml", kDocument},
      {"word/styles.xml", std::string(kStylesHead) + heading_styles() + kStylesTail},
      {"word/numbering.xml", numbering()},
      {"word/settings.xml", kSettings},
      {"docProps/core.xml", kCore},
      {"docProps/app.xml", kApp},
  };
}

}  // namespace vexo::office
