/*
 * Writes out, as XML strings in memory, the parts of a presentation package that holds a master,
 * its layouts and a theme but no slides. Positions are kept in inches in small tables, and one
 * routine turns such a table into a shape tree for the layouts and the master alike. The parts
 * refer to one another through relationship ids handed out by position in a list. The order of
 * those lists therefore matters: ids written by hand into the master and presentation XML are
 * right only while it is kept.
 */
#include "vexo/skills/deck_template.h"

#include <vector>

namespace vexo::skills::deck {

namespace {

constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kNs =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
// The trailing slash lets rels() append a bare type name such as "theme" to get the full
// relationship type.
constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr const char* kPml = "application/vnd.openxmlformats-officedocument.presentationml.";

// Lengths in EMU: 914400 to the inch.
constexpr long kInch = 914400;
// Adding a half before the cast rounds to the nearest unit, so a product that lands just under a
// whole number is not cut down by one: 0.3 inch gives 274320. This holds for lengths of zero or
// more only; for a negative offset, negate the result, as body_style() does for its indent.
long in(double inches) { return static_cast<long>(inches * kInch + 0.5); }

// Position and size in inches, measured from the top left corner of a slide that is 10 wide and
// 7.5 high.
struct Box {
  double x, y, w, h;
};

std::string xfrm(const Box& b) {
  return "<a:xfrm><a:off x=\"" + std::to_string(in(b.x)) + "\" y=\"" + std::to_string(in(b.y)) + "\"/><a:ext cx=\"" +
         std::to_string(in(b.w)) + "\" cy=\"" + std::to_string(in(b.h)) + "\"/></a:xfrm>";
}

// One placeholder: `ph` holds the attributes of its p:ph element; `body_pr` those of a:bodyPr.
struct Placeholder {
  std::string name;
  // This text and body_pr are pasted straight after the element name, so a value that is not empty
  // must begin with a space. Neither they nor the name are escaped, so they must already be valid
  // inside XML attributes.
  std::string ph;
  Box box;
  std::string body_pr;
};

// The id must be unique within its shape tree. The empty paragraph is needed although there is no
// text, because a text body must hold at least one a:p.
std::string placeholder_xml(int id, const Placeholder& p) {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + p.name +
         "\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr><p:nvPr><p:ph" + p.ph + "/></p:nvPr></p:nvSpPr><p:spPr>" +
         xfrm(p.box) + "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr" + p.body_pr +
         "/><a:lstStyle/><a:p><a:endParaRPr lang=\"en-US\"/></a:p></p:txBody></p:sp>";
}

// Wraps the placeholders in the root group every slide-like part needs. The group takes shape id
// 1, so placeholders count from 2 in list order. An empty list still gives a complete tree, which
// is what the Blank layout relies on.
std::string layout_tree(const std::vector<Placeholder>& placeholders) {
  std::string out =
      "<p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm>"
      "<a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"0\" cy=\"0\"/></a:xfrm>"
      "</p:grpSpPr>";
  int id = 2;
  for (const auto& p : placeholders) out += placeholder_xml(id++, p);
  return out + "</p:spTree>";
}

// Builds a relationships part from pairs of type and target. Ids follow list position, rId1 for
// the first pair, so inserting a pair in front of others renumbers them and breaks XML that names
// the old ids. Targets are relative to the folder of the part that owns the relationships, hence
// the "../" in those of layouts and master.
std::string rels(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = std::string(kDecl) + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  int n = 1;
  for (const auto& [type, target] : items)
    out += "<Relationship Id=\"rId" + std::to_string(n++) + "\" Type=\"" + kRel + type + "\" Target=\"" + target + "\"/>";
  return out + "</Relationships>";
}

// The title ends at 1.55 inches and the body box below runs from 1.75 to 6.70, which leaves the
// master's date, footer and number row at 6.95 free. Layouts and master share both boxes.
const Box kTitle{0.5, 0.3, 9.0, 1.25};
const Box kBody{0.5, 1.75, 9.0, 4.95};

struct Layout {
  std::string name;
  std::string type;
  std::vector<Placeholder> placeholders;
};

// List position decides both the part name and the relationship id: the first entry becomes
// slideLayout1.xml and rId1 of the master. Reordering changes which layout an index selects, and
// adding or removing an entry also needs the fixed count in master_xml() changed.
std::vector<Layout> layouts() {
  const Placeholder title{"Title 1", " type=\"title\"", kTitle, " anchor=\"ctr\""};
  // The number in the name is one above the index because the title takes number 1: body(1, "",
  // kBody) is named "Content Placeholder 2" and has idx="1". With no type in `extra`, the
  // placeholder takes the format's default, a general content object; type="body" restricts it to
  // text.
  const auto body = [](int idx, const std::string& extra, Box box, const std::string& body_pr = "") {
    return Placeholder{"Content Placeholder " + std::to_string(idx + 1), extra + " idx=\"" + std::to_string(idx) + "\"",
                       box, body_pr};
  };
  return {
      {"Title Slide",
       "title",
       {{"Title 1", " type=\"ctrTitle\"", {0.75, 2.33, 8.5, 1.6}, " anchor=\"b\""},
        {"Subtitle 2", " type=\"subTitle\" idx=\"1\"", {1.5, 4.25, 7.0, 1.9}, ""}}},
      {"Title and Content", "obj", {title, body(1, "", kBody)}},
      {"Section Header",
       "secHead",
       {{"Title 1", " type=\"title\"", {0.72, 4.4, 7.77, 1.36}, " anchor=\"t\""},
        body(1, " type=\"body\"", {0.72, 2.9, 7.77, 1.5}, " anchor=\"b\"")}},
      {"Two Content", "twoObj", {title, body(1, " sz=\"half\"", {0.5, 1.75, 4.42, 4.95}), body(2, " sz=\"half\"", {5.08, 1.75, 4.42, 4.95})}},
      {"Comparison",
       "twoTxTwoObj",
       {title, body(1, " type=\"body\"", {0.5, 1.68, 4.42, 0.7}, " anchor=\"b\""), body(2, " sz=\"half\"", {0.5, 2.4, 4.42, 3.95}),
        body(3, " type=\"body\" sz=\"quarter\"", {5.08, 1.68, 4.42, 0.7}, " anchor=\"b\""),
        body(4, " sz=\"quarter\"", {5.08, 2.4, 4.42, 3.95})}},
      {"Title Only", "titleOnly", {title}},
      {"Blank", "blank", {}},
      {"Content with Caption",
       "objTx",
       {{"Title 1", " type=\"title\"", {0.5, 0.3, 3.0, 1.16}, " anchor=\"b\""}, body(1, "", {3.56, 0.3, 5.94, 5.86}),
        body(2, " type=\"body\" sz=\"half\"", {0.5, 1.46, 3.0, 4.7})}},
      {"Picture with Caption",
       "picTx",
       {{"Title 1", " type=\"title\" sz=\"quarter\"", {1.79, 4.8, 5.49, 0.57}, " anchor=\"b\""},
        {"Picture Placeholder 2", " type=\"pic\" idx=\"1\"", {1.79, 0.61, 5.49, 4.11}, ""},
        body(2, " type=\"body\" sz=\"half\"", {1.79, 5.37, 5.49, 0.8})}},
      {"Title and Vertical Text", "vertTx", {title, body(1, " type=\"body\" orient=\"vert\"", kBody, " vert=\"eaVert\"")}},
      {"Vertical Title and Text",
       "vertTitleAndTx",
       {{"Vertical Title 1", " type=\"title\" orient=\"vert\"", {6.63, 0.3, 2.06, 6.4}, " vert=\"eaVert\""},
        body(1, " type=\"body\" orient=\"vert\"", {0.5, 0.3, 6.03, 6.4}, " vert=\"eaVert\"")}},
  };
}

// Body text levels: bullet, left margin and hanging indent, size in hundredths of a point.
std::string body_style() {
  // Both arrays need one entry for each pass of the loop below, which reads them by level.
  const int sizes[] = {2800, 2400, 2000, 1800, 1800};
  const char* bullets[] = {"\xE2\x80\xA2", "\xE2\x80\x93", "\xE2\x80\xA2", "\xE2\x80\x93", "\xC2\xBB"};
  std::string out = "<p:bodyStyle>";
  for (int l = 0; l < 5; ++l) {
    // Levels count from 0 here, while the element names count from 1: level 0 is written as
    // a:lvl1pPr.
    const std::string lvl = "a:lvl" + std::to_string(l + 1) + "pPr";
    // The margin grows by 0.375 inch a level, from 342900 units at the first to 1714500 at the
    // fifth. The negative indent pulls the bullet 0.3 inch left of the text, and must stay smaller
    // than the first margin of 0.375 or the bullet would leave the text box.
    out += "<" + lvl + " marL=\"" + std::to_string(in(0.375 + 0.375 * l)) + "\" indent=\"" + std::to_string(-in(0.3)) +
           "\" algn=\"l\"><a:spcBef><a:spcPct val=\"20000\"/></a:spcBef><a:buFont typeface=\"Arial\"/><a:buChar char=\"" +
           bullets[l] + "\"/><a:defRPr sz=\"" + std::to_string(sizes[l]) +
           "\" kern=\"1200\"><a:solidFill><a:schemeClr val=\"tx1\"/></a:solidFill><a:latin typeface=\"+mn-lt\"/>"
           "<a:ea typeface=\"+mn-ea\"/><a:cs typeface=\"+mn-cs\"/></a:defRPr></" +
           lvl + ">";
  }
  return out + "</p:bodyStyle>";
}

std::string master_xml() {
  std::string ids;
  // The count has to equal the number of entries in layouts(), since rId1 to rId11 must each name
  // a layout relationship of the master. The numeric ids run from 2147483649 to 2147483659: they
  // continue after 2147483648, which the presentation part gives the master, because masters and
  // layouts share one id space that starts there.
  for (int i = 0; i < 11; ++i)
    ids += "<p:sldLayoutId id=\"" + std::to_string(2147483649L + i) + "\" r:id=\"rId" + std::to_string(i + 1) + "\"/>";
  // Date, footer and slide number use indexes 10 to 12, clear of the 0 to 4 that the layouts use
  // for titles and bodies.
  const std::vector<Placeholder> placeholders = {
      {"Title Placeholder 1", " type=\"title\"", kTitle, " vert=\"horz\" anchor=\"ctr\""},
      {"Text Placeholder 2", " type=\"body\" idx=\"1\"", kBody, " vert=\"horz\""},
      {"Date Placeholder 3", " type=\"dt\" sz=\"half\" idx=\"10\"", {0.5, 6.95, 2.33, 0.4}, " anchor=\"ctr\""},
      {"Footer Placeholder 4", " type=\"ftr\" sz=\"quarter\" idx=\"11\"", {3.42, 6.95, 3.16, 0.4}, " anchor=\"ctr\""},
      {"Slide Number Placeholder 5", " type=\"sldNum\" sz=\"quarter\" idx=\"12\"", {7.17, 6.95, 2.33, 0.4}, " anchor=\"ctr\""},
  };
  return std::string(kDecl) + "<p:sldMaster " + kNs +
         "><p:cSld><p:bg><p:bgRef idx=\"1001\"><a:schemeClr val=\"bg1\"/></p:bgRef></p:bg>" + layout_tree(placeholders) +
         "</p:cSld><p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
         "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
         "folHlink=\"folHlink\"/><p:sldLayoutIdLst>" +
         ids +
         "</p:sldLayoutIdLst><p:txStyles><p:titleStyle><a:lvl1pPr algn=\"ctr\"><a:spcBef><a:spcPct val=\"0\"/></a:spcBef>"
         "<a:buNone/><a:defRPr sz=\"4000\" kern=\"1200\"><a:solidFill><a:schemeClr val=\"tx1\"/></a:solidFill>"
         "<a:latin typeface=\"+mj-lt\"/><a:ea typeface=\"+mj-ea\"/><a:cs typeface=\"+mj-cs\"/></a:defRPr></a:lvl1pPr>"
         "</p:titleStyle>" +
         body_style() +
         "<p:otherStyle><a:defPPr><a:defRPr lang=\"en-US\"/></a:defPPr><a:lvl1pPr marL=\"0\" algn=\"l\">"
         "<a:defRPr sz=\"1800\" kern=\"1200\"><a:solidFill><a:schemeClr val=\"tx1\"/></a:solidFill>"
         "<a:latin typeface=\"+mn-lt\"/><a:ea typeface=\"+mn-ea\"/><a:cs typeface=\"+mn-cs\"/></a:defRPr></a:lvl1pPr>"
         "</p:otherStyle></p:txStyles></p:sldMaster>";
}

// The layout keeps the master's colour mapping, so names such as tx1 and bg1 resolve in it as they
// do in the master.
std::string layout_xml(const Layout& l) {
  return std::string(kDecl) + "<p:sldLayout " + kNs + " type=\"" + l.type + "\" preserve=\"1\"><p:cSld name=\"" + l.name +
         "\">" + layout_tree(l.placeholders) + "</p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>";
}

std::string theme_xml() {
  const auto rgb = [](const char* slot, const char* value) {
    return std::string("<a:") + slot + "><a:srgbClr val=\"" + value + "\"/></a:" + slot + ">";
  };
  // phClr stands for the colour chosen by whichever shape refers to the style, so one fill serves
  // every accent.
  const std::string fill3 = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
  std::string lines;
  // Widths are in EMU, 12700 to the point: 0.75, 1.5 and 2.25 points. Each list of a format scheme
  // needs at least three entries, which is also why the fills and effect styles are repeated
  // below.
  for (const char* w : {"9525", "19050", "28575"})
    lines += std::string("<a:ln w=\"") + w + "\" cap=\"flat\" cmpd=\"sng\" algn=\"ctr\">" + fill3 + "<a:prstDash val=\"solid\"/></a:ln>";
  const std::string font = "<a:latin typeface=\"Calibri\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/>";
  return std::string(kDecl) +
         "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"Halvo\"><a:themeElements>"
         "<a:clrScheme name=\"Halvo\"><a:dk1><a:sysClr val=\"windowText\" lastClr=\"000000\"/></a:dk1>"
         "<a:lt1><a:sysClr val=\"window\" lastClr=\"FFFFFF\"/></a:lt1>" +
         rgb("dk2", "243447") + rgb("lt2", "ECEFF3") + rgb("accent1", "2F6DB5") + rgb("accent2", "D9822B") +
         rgb("accent3", "5B9A4C") + rgb("accent4", "8E5BA8") + rgb("accent5", "2A9D9F") + rgb("accent6", "C2453D") +
         rgb("hlink", "1F5FBF") + rgb("folHlink", "7A4E9E") + "</a:clrScheme><a:fontScheme name=\"Halvo\"><a:majorFont>" + font +
         "</a:majorFont><a:minorFont>" + font + "</a:minorFont></a:fontScheme><a:fmtScheme name=\"Halvo\"><a:fillStyleLst>" +
         fill3 + fill3 + fill3 + "</a:fillStyleLst><a:lnStyleLst>" + lines +
         "</a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/>"
         "</a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst><a:bgFillStyleLst>" +
         fill3 + fill3 + fill3 + "</a:bgFillStyleLst></a:fmtScheme></a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/></a:theme>";
}

}  // namespace

std::map<std::string, std::string> default_deck_parts() {
  std::map<std::string, std::string> parts;
  const auto all = layouts();
  std::string types = std::string(kDecl) +
                      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                      "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"" +
                      kPml + "presentation.main+xml\"/><Override PartName=\"/ppt/slideMasters/slideMaster1.xml\" ContentType=\"" +
                      kPml + "slideMaster+xml\"/><Override PartName=\"/ppt/presProps.xml\" ContentType=\"" + kPml +
                      "presProps+xml\"/><Override PartName=\"/ppt/viewProps.xml\" ContentType=\"" + kPml +
                      "viewProps+xml\"/><Override PartName=\"/ppt/theme/theme1.xml\" "
                      "ContentType=\"application/vnd.openxmlformats-officedocument.theme+xml\"/>";
  std::vector<std::pair<std::string, std::string>> master_rels;
  // Each layout needs four things that must agree on its number: the part, its link back to the
  // master, its content type and its entry in the master's relationships.
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string name = "slideLayout" + std::to_string(i + 1) + ".xml";
    parts["ppt/slideLayouts/" + name] = layout_xml(all[i]);
    parts["ppt/slideLayouts/_rels/" + name + ".rels"] = rels({{"slideMaster", "../slideMasters/slideMaster1.xml"}});
    types += "<Override PartName=\"/ppt/slideLayouts/" + name + "\" ContentType=\"" + kPml + "slideLayout+xml\"/>";
    master_rels.emplace_back("slideLayout", "../slideLayouts/" + name);
  }
  // The theme is added after the loop so that the layouts keep rId1 to rId11; it becomes rId12.
  master_rels.emplace_back("theme", "../theme/theme1.xml");
  // The type list can be closed only here, once the loop has appended an override for each layout.
  parts["[Content_Types].xml"] = types + "</Types>";
  parts["_rels/.rels"] = rels({{"officeDocument", "ppt/presentation.xml"}});
  parts["ppt/presentation.xml"] = std::string(kDecl) + "<p:presentation " + kNs +
                                  " saveSubsetFonts=\"1\"><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/>"
                                  "</p:sldMasterIdLst><p:sldSz cx=\"9144000\" cy=\"6858000\" type=\"screen4x3\"/>"
                                  "<p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>";
  // The master must stay first in this list, because the presentation XML above refers to it as
  // rId1.
  parts["ppt/_rels/presentation.xml.rels"] = rels({{"slideMaster", "slideMasters/slideMaster1.xml"},
                                                   {"presProps", "presProps.xml"},
                                                   {"viewProps", "viewProps.xml"},
                                                   {"theme", "theme/theme1.xml"}});
  parts["ppt/presProps.xml"] = std::string(kDecl) + "<p:presentationPr " + kNs + "/>";
  parts["ppt/viewProps.xml"] = std::string(kDecl) + "<p:viewPr " + kNs + "/>";
  parts["ppt/slideMasters/slideMaster1.xml"] = master_xml();
  parts["ppt/slideMasters/_rels/slideMaster1.xml.rels"] = rels(master_rels);
  parts["ppt/theme/theme1.xml"] = theme_xml();
  return parts;
}

}  // namespace vexo::skills::deck
