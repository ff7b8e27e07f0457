// A parsed HTML page as a small tree of our own (the parser stays in one file): elements with
// their lower-case tag names and attributes, and text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::tools::html {

struct Node {
  bool is_text = false;
  std::string tag;  // elements: lower case ("div"); empty for text
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // text nodes: the decoded text
  std::vector<Node> children;

  // The attribute's value, or null.
  const std::string* attribute(std::string_view name) const;
  // True when the class attribute holds `name` as one of its words.
  bool has_class(std::string_view name) const;
  // Every text piece below, in document order, joined as they stand.
  std::string text_content() const;
};

// Nesting below this depth is dropped while the tree is built, so that walking it cannot
// exhaust the stack.
inline constexpr int kMaxDepth = 256;

// Parses a whole page (UTF-8). The root is the document; it always holds an `html` element with
// `head` and `body`, as browsers build them.
std::unique_ptr<Node> parse(std::string_view html);

// The first element below `root` (itself included) for which `pred` holds, in document order.
template <class Pred>
Node* find_first(Node& root, const Pred& pred) {
  if (!root.is_text && pred(root)) return &root;
  for (auto& child : root.children) {
    if (Node* found = find_first(child, pred)) return found;
  }
  return nullptr;
}
template <class Pred>
const Node* find_first(const Node& root, const Pred& pred) {
  return find_first(const_cast<Node&>(root), pred);
}

// Every element below `root` (itself included) for which `pred` holds, in document order.
template <class Pred>
void find_all(const Node& root, const Pred& pred, std::vector<const Node*>& out) {
  if (!root.is_text && pred(root)) out.push_back(&root);
  for (const auto& child : root.children) find_all(child, pred, out);
}

template <class Pred>
std::vector<const Node*> find_all(const Node& root, const Pred& pred) {
  std::vector<const Node*> out;
  find_all(root, pred, out);
  return out;
}

// Removes every element below `root` for which `pred` holds (with what it holds).
template <class Pred>
void remove_if(Node& root, const Pred& pred) {
  std::erase_if(root.children, [&](const Node& n) { return !n.is_text && pred(n); });
  for (auto& child : root.children) remove_if(child, pred);
}

// The trimmed text of the first `title` element, or empty.
std::string title_of(const Node& root);

// Whitespace of HTML text (space, tab, line feed, form feed, carriage return) trimmed.
std::string_view trim(std::string_view s);

}  // namespace vexo::tools::html
