#include "vexo/tools/html_dom.h"
#include "text/text.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>

namespace vexo::tools::html {

namespace {

const char* text_of(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

bool kept(const xmlNode* n) {
  return n->type == XML_ELEMENT_NODE || n->type == XML_TEXT_NODE ||
         n->type == XML_CDATA_SECTION_NODE;
}

void convert(const xmlNode* from, Node& to, int depth) {
  if (depth >= kMaxDepth) return;
  // Each vector gets its size at once: no node is moved while its siblings are added.
  std::size_t count = 0;
  for (const xmlNode* child = from->children; child; child = child->next) count += kept(child);
  to.children.reserve(count);
  for (const xmlNode* child = from->children; child; child = child->next) {
    switch (child->type) {
      case XML_ELEMENT_NODE: {
        Node& n = to.children.emplace_back();
        n.tag = text_of(child->name);
        std::size_t attributes = 0;
        for (const xmlAttr* a = child->properties; a; a = a->next) ++attributes;
        n.attributes.reserve(attributes);
        for (const xmlAttr* a = child->properties; a; a = a->next) {
          const xmlNode* v = a->children;
          n.attributes.emplace_back(text_of(a->name),
                                    v && v->type == XML_TEXT_NODE ? text_of(v->content) : "");
        }
        convert(child, n, depth + 1);
        break;
      }
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE: {
        Node& n = to.children.emplace_back();
        n.is_text = true;
        n.text = text_of(child->content);
        break;
      }
      default:
        break;
    }
  }
}

void append_text(const Node& n, std::string& out) {
  if (n.is_text) {
    out += n.text;
    return;
  }
  for (const auto& c : n.children) append_text(c, out);
}

}  // namespace

const std::string* Node::attribute(std::string_view name) const {
  for (const auto& [k, v] : attributes) {
    if (k == name) return &v;
  }
  return nullptr;
}

bool Node::has_class(std::string_view name) const {
  const std::string* cls = attribute("class");
  if (!cls) return false;
  std::string_view rest = *cls;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t\r\n\f");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \t\r\n\f"), rest.size());
    if (rest.substr(0, end) == name) return true;
    rest.remove_prefix(end);
  }
  return false;
}

std::string Node::text_content() const {
  std::string out;
  append_text(*this, out);
  return out;
}

std::unique_ptr<Node> parse(std::string_view html) {
  auto root = std::make_unique<Node>();
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "utf-8",
                                  HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                      HTML_PARSE_NONET);
  if (!doc) return root;
  convert(reinterpret_cast<const xmlNode*>(doc), *root, 0);
  xmlFreeDoc(doc);
  // Pages without html or body elements still get them, as browsers build them.
  const bool has_html = std::any_of(root->children.begin(), root->children.end(),
                                    [](const Node& n) { return n.tag == "html"; });
  if (!has_html) {
    Node html_node;
    html_node.tag = "html";
    html_node.children = std::move(root->children);
    root->children.clear();
    root->children.push_back(std::move(html_node));
  }
  return root;
}

// White space as HTML defines it (no vertical tab).
constexpr std::string_view kHtmlSpace = " \t\r\n\f";
std::string_view trim(std::string_view s) { return halvo::text::trim(s, kHtmlSpace); }

std::string title_of(const Node& root) {
  const Node* t = find_first(root, [](const Node& n) { return n.tag == "title"; });
  return t ? std::string(trim(t->text_content())) : std::string();
}

}  // namespace vexo::tools::html
