#include "vexo/tools/html_dom.h"
#include "text/text.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <exception>

namespace vexo::tools::html {

namespace {

// The page's tree, built from the parser's events as libxml2's own tree builder would build it
// (its rules for where an element goes, which text runs join, when nesting stops the parse), but
// into our nodes directly: libxml2's tree is never made.
class PageTreeBuilder {
 public:
  explicit PageTreeBuilder(Node& root) : root_(root) {}

  static void start_element(void* self, const xmlChar* name, const xmlChar** atts) {
    guarded(self, [&](PageTreeBuilder& b) { b.start(name, atts); });
  }
  static void end_element(void* self, const xmlChar*) {
    guarded(self, [](PageTreeBuilder& b) { b.end(); });
  }
  static void characters(void* self, const xmlChar* s, int n) {
    guarded(self, [&](PageTreeBuilder& b) { b.text(s, n, Last::kText); });
  }
  static void cdata(void* self, const xmlChar* s, int n) {
    guarded(self, [&](PageTreeBuilder& b) { b.text(s, n, Last::kCdata); });
  }
  static void comment(void* self, const xmlChar*) {
    guarded(self, [](PageTreeBuilder& b) { b.other(); });
  }
  static void instruction(void* self, const xmlChar*, const xmlChar*) {
    guarded(self, [](PageTreeBuilder& b) { b.other(); });
  }
  static void doctype(void* self, const xmlChar*, const xmlChar*, const xmlChar*) {
    // The document type goes first among the document's children, whenever it comes.
    guarded(self, [](PageTreeBuilder& b) {
      if (!b.has_doctype_) b.doc_first_element_ = false;
      b.has_doctype_ = b.doc_started_ = true;
    });
  }

  void set_parser(xmlParserCtxtPtr ctxt) { ctxt_ = ctxt; }
  // What a callback threw (the parse was stopped there), rethrown once the parser is freed.
  std::exception_ptr failure() const { return failure_; }

 private:
  // What an open element's last child is: text runs join the one before them of their kind.
  enum class Last : unsigned char { kNone, kElement, kText, kCdata, kOther };
  struct Open {
    Node* node;  // null below the depth kept
    int depth;
    Last last = Last::kNone;
  };

  // No exception crosses the parser's C frames: the first one stops the parse and is kept.
  template <class F>
  static void guarded(void* self, const F& f) {
    auto& b = *static_cast<PageTreeBuilder*>(self);
    if (b.stopped_) return;
    try {
      f(b);
    } catch (...) {
      b.failure_ = std::current_exception();
      b.stop();
    }
  }

  void stop() {
    stopped_ = true;
    xmlStopParser(ctxt_);
  }

  // libxml2's tree builder stops the parse when an element would nest deeper than this.
  static constexpr std::size_t kParserMaxDepth = 256;

  void start(const xmlChar* name, const xmlChar** atts) {
    if (open_.size() > kParserMaxDepth) return stop();
    Node* parent = nullptr;
    int depth = 0;
    if (!open_.empty()) {
      Open& o = open_.back();
      o.last = Last::kElement;
      parent = o.node;
      depth = o.depth + 1;
    } else if (!doc_started_) {
      parent = &root_;
      doc_started_ = doc_first_element_ = true;
    } else if (doc_first_element_) {
      // Nothing open: the element goes into the document's first element.
      parent = &root_.children.front();
      depth = 1;
    } else {
      parent = &root_;
    }
    Node* n = nullptr;
    if (parent && depth < kMaxDepth) {
      n = &parent->children.emplace_back();
      n->tag = local_name(text_of(name));
      if (atts) {
        std::size_t count = 0;
        for (const xmlChar** a = atts; a[0]; a += 2) ++count;
        n->attributes.reserve(count);
        for (const xmlChar** a = atts; a[0]; a += 2) {
          const xmlChar* v = a[1];
          // A boolean attribute written without a value holds its own name.
          if (!v && htmlIsBooleanAttr(a[0])) v = a[0];
          n->attributes.emplace_back(text_of(a[0]), text_of(v));
        }
      }
    }
    open_.push_back({n, depth});
  }

  void end() {
    if (!open_.empty()) open_.pop_back();
  }

  void text(const xmlChar* s, int len, Last kind) {
    if (open_.empty()) return;
    Open& o = open_.back();
    if (o.node && o.depth + 1 < kMaxDepth && len > 0) {
      const auto* p = reinterpret_cast<const char*>(s);
      if (o.last == kind) {
        o.node->children.back().text.append(p, static_cast<std::size_t>(len));
      } else {
        Node& t = o.node->children.emplace_back();
        t.is_text = true;
        t.text.assign(p, static_cast<std::size_t>(len));
      }
    }
    o.last = kind;
  }

  void other() {
    if (!open_.empty()) {
      open_.back().last = Last::kOther;
    } else if (!doc_started_) {
      doc_started_ = true;
      doc_first_element_ = false;
    }
  }

  // The element's name as libxml2's tree builder keeps it: a prefix before the first colon is
  // taken off ("o:p" is "p"), unless the name starts or ends with that colon.
  static std::string_view local_name(std::string_view name) {
    const auto colon = name.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == name.size()) return name;
    return name.substr(colon + 1);
  }

  static const char* text_of(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

  Node& root_;
  xmlParserCtxtPtr ctxt_ = nullptr;
  std::vector<Open> open_;
  std::exception_ptr failure_;
  bool doc_started_ = false, doc_first_element_ = false, has_doctype_ = false, stopped_ = false;
};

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
  if (html.empty()) return root;  // no document at all
  htmlParserCtxtPtr ctxt = htmlNewParserCtxt();
  if (!ctxt) return root;
  PageTreeBuilder builder(*root);
  builder.set_parser(ctxt);
  htmlSAXHandler& sax = *ctxt->sax;
  sax = htmlSAXHandler{};
  sax.internalSubset = &PageTreeBuilder::doctype;
  sax.startElement = &PageTreeBuilder::start_element;
  sax.endElement = &PageTreeBuilder::end_element;
  sax.characters = &PageTreeBuilder::characters;
  sax.cdataBlock = &PageTreeBuilder::cdata;
  sax.comment = &PageTreeBuilder::comment;
  sax.processingInstruction = &PageTreeBuilder::instruction;
  sax.initialized = 1;
  ctxt->userData = &builder;
  htmlDocPtr doc = htmlCtxtReadMemory(ctxt, html.data(), static_cast<int>(html.size()), nullptr,
                                      "utf-8", HTML_PARSE_RECOVER | HTML_PARSE_NOERROR |
                                                   HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  if (doc) xmlFreeDoc(doc);
  htmlFreeParserCtxt(ctxt);
  if (builder.failure()) std::rethrow_exception(builder.failure());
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
