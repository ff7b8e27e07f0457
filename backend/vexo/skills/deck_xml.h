// Elements of a deck's parts by local name: the parts mix the presentation and drawing
// vocabularies, so the deck tools match names, not namespaces.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <libxml/tree.h>

namespace vexo::skills::deck_xml {

inline bool named(const xmlNode* n, const char* local) {
  return n && n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}
inline xmlNode* sub(xmlNode* n, const char* local) {
  for (xmlNode* c = n ? n->children : nullptr; c; c = c->next)
    if (named(c, local)) return c;
  return nullptr;
}
inline std::vector<xmlNode*> subs(xmlNode* n, const char* local) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = n ? n->children : nullptr; c; c = c->next)
    if (named(c, local)) out.push_back(c);
  return out;
}
// An attribute without a namespace; nothing when absent.
inline std::optional<std::string> plain_attr(const xmlNode* n, const char* name) {
  if (!n) return std::nullopt;
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    if (a->ns || std::strcmp(reinterpret_cast<const char*>(a->name), name) != 0) continue;
    xmlChar* v = xmlNodeGetContent(a->children);
    std::string out = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return out;
  }
  return std::nullopt;
}
// A relationship attribute (r:id, r:embed) of an element; empty when absent.
inline std::string rel_attr(const xmlNode* n, const char* name) {
  for (const xmlAttr* a = n ? n->properties : nullptr; a; a = a->next) {
    if (std::strcmp(reinterpret_cast<const char*>(a->name), name) != 0 || !a->ns) continue;
    xmlChar* v = xmlNodeGetContent(a->children);
    std::string out = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return out;
  }
  return {};
}

}  // namespace vexo::skills::deck_xml
