#include "vexo/tools/html_dom.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>

#include "vexo/tools/utf8_text.h"

namespace vexo::tools::html {

namespace {

std::string tag_name(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  return utf8::lower(std::string_view(piece.data, piece.length));
}

void convert(const GumboNode& from, Node& to, int depth) {
  const GumboVector* children = nullptr;
  if (from.type == GUMBO_NODE_DOCUMENT) {
    children = &from.v.document.children;
  } else {
    const GumboElement& e = from.v.element;
    to.tag = tag_name(e);
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      to.attributes.emplace_back(utf8::lower(a->name), a->value);
    }
    children = &e.children;
  }
  if (depth >= kMaxDepth) return;
  to.children.reserve(children->length);
  for (unsigned i = 0; i < children->length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children->data[i]);
    switch (child->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        Node& n = to.children.emplace_back();
        convert(*child, n, depth + 1);
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE: {
        Node& n = to.children.emplace_back();
        n.is_text = true;
        n.text = child->v.text.text;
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
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  auto root = std::make_unique<Node>();
  convert(*out->document, *root, 0);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return root;
}

std::string_view trim(std::string_view s) {
  const auto start = s.find_first_not_of(" \t\r\n\f");
  if (start == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(" \t\r\n\f");
  return s.substr(start, end - start + 1);
}

std::string title_of(const Node& root) {
  const Node* t = find_first(root, [](const Node& n) { return n.tag == "title"; });
  return t ? std::string(trim(t->text_content())) : std::string();
}

}  // namespace vexo::tools::html
