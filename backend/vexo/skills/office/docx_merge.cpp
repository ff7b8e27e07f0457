/*
 * Appends the body blocks of one Word document to another and carries over what those blocks refer
 * to. Each block is deep-copied into the base tree first and then repaired there: styles are
 * copied when the base lacks them, list numbers are remapped, and picture and hyperlink
 * relationships get new ids. References that cannot be carried are removed. The maps from source
 * ids to base ids last for the whole merge, so blocks that share a list or a picture still share
 * it afterwards.
 */
#include "vexo/skills/office/docx_merge.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace vexo::office {

namespace {

using docx::Document;

const xmlChar* xu(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
const char* xcs(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// Every element below `n` (itself included), in document order.
void each_element(xmlNode* n, const std::function<void(xmlNode*)>& f) {
  if (n->type != XML_ELEMENT_NODE) return;
  // f runs before the children of n are read, so it may unlink n but must not free it.
  f(n);
  for (xmlNode* c = n->children; c;) {
    xmlNode* next = c->next;  // f may unlink what it visits
    each_element(c, f);
    c = next;
  }
}

// Gives nothing in three cases: no such relationship, a target that does not resolve, or a part
// that is not in the package.
std::optional<std::string> part_of_type(Document& d, std::string_view type) {
  auto& pkg = d.package();
  auto r = pkg.relationship_of_type(d.main_part(), type);
  if (!r) return std::nullopt;
  auto part = pkg.target_part(d.main_part(), *r);
  if (!part || !pkg.has(*part)) return std::nullopt;
  return part;
}

xmlNode* root_of(Document& d, const std::string& part) { return xmlDocGetRootElement(d.package().xml(part)); }

// Counting starts at 0, so with no matching child the callers' "+ 1" gives 1. Ids need not be
// consecutive: 1, 7, 3 gives 7, and the next free id is 8.
int max_attr(xmlNode* root, const char* child, const char* attr) {
  int out = 0;
  for (xmlNode* n : docx::children(root, child)) out = std::max(out, std::atoi(docx::attr(n, attr).c_str()));
  return out;
}

// Holds references to both documents, so they must outlive it.
class Merger {
 public:
  Merger(Document& base, Document& source) : base_(base), src_(source) {}

  void run(bool page_break) {
    if (page_break) {
      xmlNode* r = base_.add_run(base_.add_paragraph(), "");
      xmlNode* br = base_.make("br");
      xmlAddChild(r, br);
      docx::set_attr(br, "type", "page");
    }
    xmlDoc* target = base_.xml();
    for (xmlNode* c = src_.body()->children; c; c = c->next) {
      // The section properties at the end of the source body are left behind, so page size and
      // margins there stay those of the base.
      if (c->type != XML_ELEMENT_NODE || docx::is(c, "sectPr")) continue;
      xmlNode* copy = xmlDocCopyNode(c, target, 1);
      if (!copy) throw std::runtime_error("cannot copy a block");
      base_.append_block(copy);
      // Has to follow the insertion, because namespace declarations are looked up on the ancestors
      // the copy has in its new tree.
      xmlReconciliateNs(target, copy);
      fix_block(copy);
    }
    base_.package().touch(base_.main_part());
  }

 private:
  void fix_block(xmlNode* block) {
    // Nodes are only collected during the walk and freed after it, since the walk still reads the
    // children of a node once it has been visited.
    std::vector<xmlNode*> doomed;
    each_element(block, [&](xmlNode* n) {
      // Notes and comments live in parts of their own, which the merge does not copy, so their
      // references would point at nothing.
      if (docx::is(n, "footnoteReference") || docx::is(n, "endnoteReference") || docx::is(n, "commentReference") ||
          docx::is(n, "commentRangeStart") || docx::is(n, "commentRangeEnd")) {
        doomed.push_back(n);
        return;
      }
      if (docx::is(n, "pStyle") || docx::is(n, "rStyle") || docx::is(n, "tblStyle")) {
        ensure_style(docx::attr(n, "val"));
      }
      if (docx::is(n, "numId")) {
        const int mapped = map_numbering(docx::attr(n, "val"));
        // A result of 0 leaves the value alone, so numId 0, which switches numbering off for a
        // paragraph, stays as it is.
        if (mapped > 0) docx::set_attr(n, "val", std::to_string(mapped));
      }
      for (xmlAttr* a = n->properties; a; a = a->next) {
        // Matches by namespace address rather than prefix, so it catches every relationship
        // attribute, whatever its local name.
        if (!a->ns || !a->ns->href || std::strcmp(xcs(a->ns->href), docx::kR) != 0) continue;
        xmlChar* v = xmlNodeGetContent(a->children);
        const std::string id = v ? xcs(v) : "";
        xmlFree(v);
        auto fresh = carry_relationship(id);
        if (fresh) {
          // Replaces the value of the existing attribute in place, so the loop over the attributes
          // can go on.
          xmlSetNsProp(n, a->ns, a->name, xu(fresh->c_str()));
        } else {
          doomed.push_back(n);
          break;
        }
      }
    });
    for (xmlNode* n : doomed) {
      // The whole run that holds an unreachable reference goes.
      xmlNode* gone = n;
      // Without an enclosing run, as for a comment range marker between runs, only the node itself
      // goes.
      for (xmlNode* up = n; up && up != block; up = up->parent) {
        if (docx::is(up, "r")) {
          gone = up;
          break;
        }
      }
      if (gone == block) continue;
      spdlog::warn("Document merge: removed a {} that points at a part the merged document lacks", xcs(n->name));
      xmlUnlinkNode(gone);
      xmlFreeNode(gone);
    }
  }

  // The new id of a picture or hyperlink relationship of the source; nothing for any other.
  std::optional<std::string> carry_relationship(const std::string& id) {
    if (auto it = rel_map_.find(id); it != rel_map_.end()) return it->second;
    auto& sp = src_.package();
    auto& bp = base_.package();
    for (const auto& r : sp.relationships(src_.main_part())) {
      if (r.id != id) continue;
      std::optional<std::string> fresh;
      if (r.type == rel::type("hyperlink") && r.external) {
        fresh = bp.add_relationship(base_.main_part(), rel::type("hyperlink"), r.target, true);
      } else if (r.type == rel::type("image") && !r.external) {
        auto part = sp.target_part(src_.main_part(), r);
        if (part && sp.has(*part)) {
          const auto dot = part->rfind('.');
          // "word/media/image2.jpeg" gives "jpeg"; a name without a dot gets "bin".
          const std::string ext = dot == std::string::npos ? "bin" : part->substr(dot + 1);
          const std::string name = bp.free_part_name("word/media/merged", "." + ext);
          bp.set_bytes(name, sp.bytes(*part));
          static const std::map<std::string, std::string> types = {
              {"png", "image/png"}, {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"}, {"gif", "image/gif"},
              {"bmp", "image/bmp"}, {"tiff", "image/tiff"}, {"emf", "image/x-emf"}, {"wmf", "image/x-wmf"}};
          auto t = types.find(ext);
          bp.set_default_type(ext, t == types.end() ? "application/octet-stream" : t->second);
          // The target is written relative to the folder of the main part, taken to be word/:
          // "word/media/x.png" becomes "media/x.png".
          fresh = bp.add_relationship(base_.main_part(), rel::type("image"), name.substr(std::strlen("word/")));
        }
      }
      if (fresh) rel_map_[id] = *fresh;
      return fresh;
    }
    return std::nullopt;
  }

  void ensure_style(const std::string& id) {
    if (id.empty() || styles_done_.contains(id)) return;
    // Marked before the copying starts, which ends the recursion for styles that name themselves
    // as next or link to each other.
    styles_done_.insert(id);
    auto bpart = part_of_type(base_, rel::type("styles"));
    auto spart = part_of_type(src_, rel::type("styles"));
    if (!bpart || !spart) return;
    xmlNode* broot = root_of(base_, *bpart);
    for (xmlNode* s : docx::children(broot, "style")) {
      // A style id the base already has wins, so merged text takes on the look of the base.
      if (docx::attr(s, "styleId") == id) return;
    }
    for (xmlNode* s : docx::children(root_of(src_, *spart), "style")) {
      if (docx::attr(s, "styleId") != id) continue;
      xmlNode* copy = xmlDocCopyNode(s, broot->doc, 1);
      xmlAddChild(broot, copy);
      xmlReconciliateNs(broot->doc, copy);
      base_.package().touch(*bpart);
      // A copied style brings along the styles it names and its list numbering, each by the same
      // rules as for a block.
      each_element(copy, [&](xmlNode* n) {
        if (docx::is(n, "basedOn") || docx::is(n, "next") || docx::is(n, "link")) ensure_style(docx::attr(n, "val"));
        if (docx::is(n, "numId")) {
          const int mapped = map_numbering(docx::attr(n, "val"));
          if (mapped > 0) docx::set_attr(n, "val", std::to_string(mapped));
        }
      });
      return;
    }
  }

  // The base's new numbering instance for the source's `num_id`, made with a copy of its
  // definition; 0 when the source has none.
  int map_numbering(const std::string& num_id) {
    if (num_id.empty() || num_id == "0") return 0;
    if (auto it = num_map_.find(num_id); it != num_map_.end()) return it->second;
    auto spart = part_of_type(src_, rel::type("numbering"));
    if (!spart) return 0;
    xmlNode* sroot = root_of(src_, *spart);
    xmlNode* num = nullptr;
    for (xmlNode* n : docx::children(sroot, "num")) {
      if (docx::attr(n, "numId") == num_id) num = n;
    }
    if (!num) return 0;
    const std::string abstract_id = docx::attr(docx::first_child(num, "abstractNumId"), "val");
    xmlNode* abstract = nullptr;
    for (xmlNode* a : docx::children(sroot, "abstractNum")) {
      if (docx::attr(a, "abstractNumId") == abstract_id) abstract = a;
    }
    if (!abstract) return 0;
    xmlNode* broot = base_numbering();
    if (!broot) return 0;
    // With abstract ids 0 to 3 and instances 1 to 4 in the base, the copies become abstract 4 and
    // instance 5.
    const int new_abstract = max_attr(broot, "abstractNum", "abstractNumId") + 1;
    const int new_num = max_attr(broot, "num", "numId") + 1;
    xmlNode* a_copy = xmlDocCopyNode(abstract, broot->doc, 1);
    docx::set_attr(a_copy, "abstractNumId", std::to_string(new_abstract));
    for (xmlNode* link : docx::children(a_copy, "numStyleLink")) {
      xmlUnlinkNode(link);
      xmlFreeNode(link);
    }
    // Every abstract definition comes before the first instance.
    if (xmlNode* first_num = docx::first_child(broot, "num")) xmlAddPrevSibling(first_num, a_copy);
    else xmlAddChild(broot, a_copy);
    xmlReconciliateNs(broot->doc, a_copy);
    // A deep copy, so level overrides such as a restart value come along; only the two ids change.
    xmlNode* n_copy = xmlDocCopyNode(num, broot->doc, 1);
    docx::set_attr(n_copy, "numId", std::to_string(new_num));
    docx::set_attr(docx::first_child(n_copy, "abstractNumId"), "val", std::to_string(new_abstract));
    xmlAddChild(broot, n_copy);
    xmlReconciliateNs(broot->doc, n_copy);
    // The part is certain to be found here, because base_numbering() has just found or created it.
    base_.package().touch(*part_of_type(base_, rel::type("numbering")));
    num_map_[num_id] = new_num;
    return new_num;
  }

  // A new part needs its content type and its relationship as well as its XML; through the
  // relationship later calls find it again.
  xmlNode* base_numbering() {
    auto part = part_of_type(base_, rel::type("numbering"));
    auto& bp = base_.package();
    if (!part) {
      const std::string name = bp.free_part_name("word/numbering", ".xml");
      bp.set_xml(name, parse_part(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:numbering xmlns:w=\"") +
                                      docx::kW + "\"/>",
                                  name));
      bp.set_override_type(name, "application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml");
      bp.add_relationship(base_.main_part(), rel::type("numbering"), name.substr(std::strlen("word/")));
      part = name;
    }
    return root_of(base_, *part);
  }

  Document& base_;
  Document& src_;
  std::map<std::string, std::string> rel_map_;
  std::map<std::string, int> num_map_;
  std::set<std::string> styles_done_;
};

}  // namespace

// Changes base in memory and saves nothing. If it throws midway, the blocks appended so far remain
// in base.
void append_docx_body(Document& base, Document& source, bool page_break) { Merger(base, source).run(page_break); }

}  // namespace vexo::office
