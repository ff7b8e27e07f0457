/*
 * Opens a PowerPoint package as a Deck, finds its slides and layouts, adds slides and saves the
 * result with a check. Lookups start at the main part: an id list in the XML gives the order, and
 * the relationships of the same part turn each id into a part name. new_slide writes to both
 * sides, so the slide part, its relationship and its entry in the list must stay in step. The
 * package inside the Deck is the shared state that these functions read and change, and save_pptx
 * reads the written file back to test it.
 */
#include "vexo/skills/deck_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <stdexcept>

#include "vexo/skills/deck_xml.h"

namespace vexo::skills::deck {

namespace fs = std::filesystem;
using deck_xml::named;
using deck_xml::sub;
using office::rel::type;

namespace {

constexpr const char* kSlideType = "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

const xmlChar* xml_chars(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
std::string attr_text(const xmlNode* n, const char* name) { return deck_xml::plain_attr(n, name).value_or(""); }

// Makes text fit between double quotes in an XML attribute, where a greater-than sign and an
// apostrophe may stand as they are.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// A slide's id number (0 when it has none). Read in place, without a copy of the text: a new
// slide goes through all the ids before it.
long long slide_id(const xmlNode* sld) {
  for (const xmlAttr* a = sld->properties; a; a = a->next) {
    // A sldId has two attributes with the local name id, its number and the relationship id; only
    // the number has no namespace, so attributes with one are passed over.
    if (a->ns || std::strcmp(reinterpret_cast<const char*>(a->name), "id") != 0) continue;
    const xmlNode* text = a->children;
    if (text && !text->next && text->type == XML_TEXT_NODE && text->content)
      return std::atoll(reinterpret_cast<const char*>(text->content));
    return std::atoll(attr_text(sld, "id").c_str());
  }
  return 0;
}

// An existing declaration is reused whatever its prefix; `r` is declared on the root only when the
// namespace is not there yet.
xmlNs* rel_ns(xmlNode* root) {
  if (xmlNs* ns = xmlSearchNsByHref(root->doc, root, xml_chars(kRelNs))) return ns;
  return xmlNewNs(root, xml_chars(kRelNs), xml_chars("r"));
}

}  // namespace

Deck load(const fs::path& file) {
  Deck d{file, office::Package::open(file), {}};
  d.main = d.pkg.main_part();
  // Other Office files open as packages just as well, so the root element of the main part is what
  // tells a presentation.
  if (!named(xmlDocGetRootElement(d.pkg.xml(d.main)), "presentation")) throw std::runtime_error("not a PowerPoint presentation");
  return d;
}

// Unlike load, this does not check the root element, and `file` stays empty, so the deck cannot be
// read again by path.
Deck from_package(office::Package pkg) {
  Deck d{{}, std::move(pkg), {}};
  d.main = d.pkg.main_part();
  return d;
}

std::vector<std::string> slide_parts(Deck& d) {
  std::vector<std::string> out;
  const auto rels = d.pkg.relationships(d.main);
  for (xmlNode* id = sub(sub(xmlDocGetRootElement(d.pkg.xml(d.main)), "sldIdLst"), "sldId"); id; id = id->next) {
    if (!named(id, "sldId")) continue;
    const std::string rid = deck_xml::rel_attr(id, "id");
    for (const auto& r : rels) {
      if (r.id != rid) continue;
      if (auto part = d.pkg.target_part(d.main, r); part && d.pkg.has(*part)) out.push_back(*part);
    }
  }
  return out;
}

// The layouts of the deck's first master in order.
std::vector<std::string> layouts(Deck& d) {
  std::vector<std::string> out;
  auto master_rel = d.pkg.relationship_of_type(d.main, type("slideMaster"));
  if (!master_rel) return out;
  auto master = d.pkg.target_part(d.main, *master_rel);
  if (!master || !d.pkg.has(*master)) return out;
  const auto rels = d.pkg.relationships(*master);
  for (xmlNode* lid = sub(sub(xmlDocGetRootElement(d.pkg.xml(*master)), "sldLayoutIdLst"), "sldLayoutId"); lid;
       lid = lid->next) {
    if (!named(lid, "sldLayoutId")) continue;
    const std::string rid = deck_xml::rel_attr(lid, "id");
    for (const auto& r : rels)
      if (r.id == rid)
        if (auto part = d.pkg.target_part(*master, r)) out.push_back(*part);
  }
  return out;
}

// The layout at `index`, or the last when the deck has fewer.
std::string get_layout(Deck& d, std::size_t index) {
  const auto all = layouts(d);
  if (all.empty()) throw std::runtime_error("the deck has no slide layouts");
  return index < all.size() ? all[index] : all.back();
}

// Every attribute in the relationships namespace (r:id, r:embed, r:link, r:pict, …) below `n`.
std::vector<xmlAttr*> relationship_attrs(xmlNode* n) {
  std::vector<xmlAttr*> out;
  std::vector<xmlNode*> stack{n};
  while (!stack.empty()) {
    xmlNode* x = stack.back();
    stack.pop_back();
    for (xmlAttr* a = x->properties; a; a = a->next)
      if (a->ns && a->ns->href && std::strstr(reinterpret_cast<const char*>(a->ns->href), "officeDocument/2006/relationships"))
        out.push_back(a);
    for (xmlNode* c = x->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
  }
  return out;
}

// Writes the deck to `tmp`, forces it to disk and opens it again: every part parsed, every
// internal relationship resolved. A deck that does not reload raises.
void save_pptx(Deck& d, const fs::path& tmp) {
  d.pkg.save(tmp);
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // The descriptor is closed before the throw, as nothing else would release it.
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot write " + tmp.filename().string());
  }
  ::close(fd);
  Deck again = load(tmp);
  // Walks from the main part along internal relationships, so a part that nothing refers to is not
  // looked at. `seen` ends the walk where parts refer to each other, as a master and its layouts
  // do.
  std::set<std::string> seen;
  std::vector<std::string> todo{again.main};
  while (!todo.empty()) {
    const std::string part = todo.back();
    todo.pop_back();
    if (!seen.insert(part).second) continue;
    // Parsed without building its tree: a merged deck has thousands of parts.
    if (part.size() > 4 && part.substr(part.size() - 4) == ".xml") office::check_part(again.pkg.bytes(part), part);
    for (const auto& r : again.pkg.relationships(part)) {
      if (r.external) continue;
      auto target = again.pkg.target_part(part, r);
      if (!target || !again.pkg.has(*target)) throw std::runtime_error("the written deck refers to a missing part " + r.target);
      todo.push_back(*target);
    }
  }
}

// Builds the slide as text from the layout's placeholders, parses it into the package, then enters
// it in the main part. Only placeholders directly in the layout's shape tree are copied, with
// their name and placeholder attributes but no text; the empty spPr leaves position and size to
// the layout.
std::string new_slide(Deck& d, const std::string& layout) {
  const std::string part = d.pkg.free_part_name("ppt/slides/slide", ".xml");
  std::string shapes;
  // Id 1 belongs to the slide's root group, so placeholders count from 2.
  int id = 2;
  xmlNode* tree = sub(sub(xmlDocGetRootElement(d.pkg.xml(layout)), "cSld"), "spTree");
  for (xmlNode* sp = tree ? tree->children : nullptr; sp; sp = sp->next) {
    if (!named(sp, "sp")) continue;
    xmlNode* ph = sub(sub(sub(sp, "nvSpPr"), "nvPr"), "ph");
    if (!ph) continue;
    const std::string kind = attr_text(ph, "type");
    if (kind == "dt" || kind == "ftr" || kind == "sldNum") continue;
    std::string ph_attrs;
    for (const char* a : {"type", "orient", "sz", "idx"}) {
      const std::string v = attr_text(ph, a);
      if (!v.empty()) ph_attrs += std::string(" ") + a + "=\"" + escaped(v) + "\"";
    }
    shapes += "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id++) + "\" name=\"" + escaped(attr_text(sub(sub(sp, "nvSpPr"), "cNvPr"), "name")) +
              "\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr><p:nvPr><p:ph" + ph_attrs + "/></p:nvPr></p:nvSpPr><p:spPr/></p:sp>";
  }
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<p:sld "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
      "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree><p:nvGrpSpPr>"
      "<p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/>"
      "<a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr>" +
      shapes + "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
  d.pkg.set_xml(part, office::parse_part(xml, part));
  d.pkg.touch(part);
  d.pkg.set_override_type(part, kSlideType);
  d.pkg.add_relationship(part, type("slideLayout"), "/" + layout);

  const std::string rid = d.pkg.add_relationship(d.main, type("slide"), "/" + part);
  xmlDoc* pres = d.pkg.xml(d.main);
  xmlNode* root = xmlDocGetRootElement(pres);
  xmlNode* list = sub(root, "sldIdLst");
  // The order of children in a presentation's root is fixed, and the slide list follows the master
  // lists. `after` ends as the last of the three that exists: with slide and notes masters
  // present, the list goes behind the notes masters.
  if (!list) {
    list = xmlNewDocNode(pres, root->ns, xml_chars("sldIdLst"), nullptr);
    xmlNode* after = nullptr;
    for (const char* name : {"sldMasterIdLst", "notesMasterIdLst", "handoutMasterIdLst"})
      if (xmlNode* n = sub(root, name)) after = n;
    if (after) xmlAddNextSibling(after, list);
    else if (root->children) xmlAddPrevSibling(root->children, list);
    else xmlAddChild(root, list);
  }
  // One above the highest id in use, and never below 256: an empty list gives 256, while ids 256
  // and 260 give 261. Gaps are not filled.
  long long next = 256;
  for (xmlNode* s = list->children; s; s = s->next)
    if (named(s, "sldId")) next = std::max(next, slide_id(s) + 1);
  xmlNode* sid = xmlNewChild(list, root->ns, xml_chars("sldId"), nullptr);
  xmlSetProp(sid, xml_chars("id"), xml_chars(std::to_string(next)));
  xmlSetNsProp(sid, rel_ns(root), xml_chars("id"), xml_chars(rid));
  d.pkg.touch(d.main);
  return part;
}

}  // namespace vexo::skills::deck
