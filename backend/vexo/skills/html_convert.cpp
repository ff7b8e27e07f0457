/*
 * Turns HTML into Word content or into Markdown text, by two separate routes. For Word, the page
 * is parsed into a tree and a walker goes down it in document order: blocks end the open paragraph
 * and set the style for their contents, while text and inline elements add runs to the open
 * paragraph, which is created when a run first needs it. Block state is kept in the walker and put
 * back when a block ends; inline state is passed down by value. Markdown uses no tree, just an
 * ordered series of regular expression replacements on the source text.
 */
#include "vexo/skills/html_convert.h"

#include <re2/re2.h>

#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "text/text.h"
#include "vexo/security/sandbox.h"
#include "vexo/skills/office/base64.h"
#include "vexo/skills/office/docx.h"
#include "vexo/skills/office/docx_edit.h"
#include "vexo/skills/office/markdown_docx.h"
#include "vexo/tools/html_dom.h"

namespace vexo::skills {

namespace fs = std::filesystem;
namespace docx = office::docx;
using tools::html::Node;

namespace {

// At 96 pixels to the inch, 914400 EMU / 96 = 9525. The six-inch cap below is then 5486400 EMU, or
// 576 pixels.
constexpr long long kEmuPerPx = 9525;
constexpr long long kMaxPictureEmu = 6 * 914400;  // six inches

// A tag missing from this set is handled as inline: its contents join the open paragraph instead
// of starting a new one.
bool is_block(const std::string& tag) {
  static const std::set<std::string, std::less<>> blocks = {
      "p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "table", "blockquote", "pre", "hr",
      "section", "article", "header", "footer", "main", "nav", "aside", "figure", "body", "html", "dl", "dt", "dd"};
  return blocks.contains(tag);
}

// Each run of ASCII white space becomes one space, at the ends too: "a \n b " gives "a b ". The
// end spaces must stay, since they may be the gap between this text and a neighbouring inline
// element.
std::string collapse(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  if (space) out += ' ';
  return out;
}

// Passed by value, so a flag set for one element reaches its descendants and not its siblings.
struct Format {
  bool bold = false, italic = false, underline = false, code = false;
  xmlNode* link = nullptr;  // the hyperlink element runs go into
};

class Walker {
 public:
  Walker(docx::Document& doc, const std::optional<fs::path>& root) : doc_(doc), root_(root) {}

  void blocks(const Node& n) {
    for (const auto& c : n.children) block(c);
  }

 private:
  // Just forgets the pointer; the paragraph itself stays in the document. The next call of
  // paragraph() then starts a new one.
  void end_paragraph() { para_ = nullptr; }

  // Creating the paragraph this late means that empty blocks leave nothing behind. Style and quote
  // are read at creation, so a change to them does not touch a paragraph already open.
  xmlNode* paragraph() {
    if (!para_) {
      para_ = doc_.add_paragraph(style_);
      if (quote_) {
        // 720 twips is half an inch. The quote state is a flag, so a blockquote inside another
        // gets the same indent.
        docx::set_attr(docx::property(docx::properties(para_, true), "ind", true), "left", "720");
      }
    }
    return para_;
  }

  // A style name the document does not know gives an empty id, the same value style_ starts with.
  std::string style(const std::string& name) { return doc_.style_id(name).value_or(""); }

  void block(const Node& n) {
    if (n.is_text) {
      inline_node(n, Format{});
      return;
    }
    const std::string& t = n.tag;
    // These return before end_paragraph(), so a script between two pieces of text does not split
    // their paragraph.
    if (t == "head" || t == "script" || t == "style" || t == "template" || t == "noscript" || t == "title") return;
    if (!is_block(t)) {
      inline_node(n, Format{});
      return;
    }
    // Rules, tables and preformatted text add their own content without setting para_, so the open
    // paragraph has to end first, or later text would land above them.
    end_paragraph();
    if (t == "hr") {
      office::add_rule_paragraph(doc_);
      return;
    }
    if (t == "div") {
      const std::string* css = n.attribute("style");
      if (css && halvo::text::ascii_lower(*css).find("page-break-before: always") != std::string::npos) {
        // The break gets a paragraph of its own ahead of the div's contents, which are still
        // walked below.
        xmlNode* r = doc_.add_run(doc_.add_paragraph(), "");
        xmlNode* br = doc_.make("br");
        xmlAddChild(r, br);
        docx::set_attr(br, "type", "page");
      }
    }
    if (t == "table") {
      table(n);
      return;
    }
    if (t == "pre") {
      xmlNode* p = doc_.add_paragraph();
      // The text skips collapse(), because spaces and line breaks carry meaning here; trailing
      // newlines alone are cut.
      xmlNode* r = doc_.add_run(p, halvo::text::trim_end(n.text_content(), "\n"));
      docx::set_font(r, "Courier New");
      docx::set_size(r, 10);
      return;
    }
    // Saved for the way out, so that text after a nested heading or list gets the outer style
    // again. A p inside an li leaves style_ alone and so keeps the list style.
    const std::string saved_style = style_;
    const bool saved_quote = quote_;
    // The item's style follows the nearest enclosing list, whose flag was set before its children
    // were walked. An li outside a list gets the bullet style, as the flag starts out false.
    if (t.size() == 2 && t[0] == 'h' && t[1] >= '1' && t[1] <= '6') style_ = style(std::string("Heading ") + t[1]);
    else if (t == "li") style_ = style(list_ordered_ ? "List Number" : "List Bullet");
    else if (t == "blockquote") quote_ = true;
    const bool saved_ordered = list_ordered_;
    if (t == "ol") list_ordered_ = true;
    if (t == "ul") list_ordered_ = false;
    for (const auto& c : n.children) block(c);
    end_paragraph();
    style_ = saved_style;
    quote_ = saved_quote;
    list_ordered_ = saved_ordered;
  }

  void table(const Node& n) {
    std::vector<std::vector<std::string>> rows;
    bool header = false;
    std::vector<const Node*> trs;
    tools::html::find_all(n, [](const Node& e) { return e.tag == "tr"; }, trs);
    for (const Node* tr : trs) {
      std::vector<std::string> cells;
      for (const auto& c : tr->children) {
        if (c.is_text || (c.tag != "td" && c.tag != "th")) continue;
        // The first row that has cells decides: one th in it is enough to mark a header. A th in a
        // later row has no effect.
        if (rows.empty() && c.tag == "th") header = true;
        cells.emplace_back(halvo::text::trim(collapse(c.text_content())));
      }
      if (!cells.empty()) rows.push_back(std::move(cells));
    }
    if (rows.empty()) return;
    // Rows may differ in length, so the widest sets the grid: rows of 2, 4 and 3 cells give 4
    // columns.
    std::size_t cols = 0;
    for (const auto& r : rows) cols = std::max(cols, r.size());
    office::add_grid_table(doc_, rows, cols, header, nullptr);
  }

  // Runs of a link go into the hyperlink element, which already sits in a paragraph; other runs go
  // into the open paragraph, opening one if needed.
  xmlNode* run(const std::string& text, const Format& f) {
    xmlNode* parent = f.link ? f.link : paragraph();
    xmlNode* r = doc_.add_run(parent, text);
    if (f.bold) docx::set_bold(r, true);
    if (f.italic) docx::set_italic(r, true);
    if (f.underline) docx::set_underline(r, true);
    if (f.code) docx::set_font(r, "Courier New");
    if (f.link) {
      docx::set_color(r, "0563C1");
      docx::set_underline(r, true);
    }
    return r;
  }

  void inline_node(const Node& n, Format f) {
    if (n.is_text) {
      std::string text = collapse(n.text);
      // For text that is all blank, find_first_not_of gives npos and erase clears the string, so
      // the white space between two block tags makes no paragraph.
      if (!para_ && !f.link) text.erase(0, text.find_first_not_of(' '));  // no blank opens a paragraph
      if (text == " " && !para_) return;
      if (text.empty()) return;
      run(text, f);
      return;
    }
    const std::string& t = n.tag;
    if (t == "script" || t == "style" || t == "head" || t == "template") return;
    if (is_block(t)) {
      block(n);
      return;
    }
    if (t == "br") {
      xmlNode* r = doc_.add_run(f.link ? f.link : paragraph(), "");
      xmlAddChild(r, doc_.make("br"));
      return;
    }
    if (t == "img") {
      picture(n);
      return;
    }
    if (t == "strong" || t == "b") f.bold = true;
    if (t == "em" || t == "i") f.italic = true;
    if (t == "u") f.underline = true;
    if (t == "code" || t == "kbd" || t == "samp") f.code = true;
    // A link inside a link keeps the outer target. An href of another kind, such as "#top" or a
    // relative path, makes no hyperlink and its text is added as plain runs.
    if (t == "a" && !f.link) {
      const std::string* href = n.attribute("href");
      const std::string h = href ? halvo::text::ascii_lower(*href) : "";
      if (h.starts_with("http://") || h.starts_with("https://") || h.starts_with("mailto:")) {
        xmlNode* link = doc_.make("hyperlink");
        xmlAddChild(paragraph(), link);
        const std::string rid = doc_.add_hyperlink_relationship(*href);
        // The id attribute must be in the relationships namespace. If the root does not declare it
        // yet, it is declared there, where the search for later links finds it.
        xmlNs* r_ns = xmlSearchNsByHref(link->doc, xmlDocGetRootElement(link->doc),
                                        reinterpret_cast<const xmlChar*>(docx::kR));
        if (!r_ns) {
          r_ns = xmlNewNs(xmlDocGetRootElement(link->doc), reinterpret_cast<const xmlChar*>(docx::kR),
                          reinterpret_cast<const xmlChar*>("r"));
        }
        xmlSetNsProp(link, r_ns, reinterpret_cast<const xmlChar*>("id"), reinterpret_cast<const xmlChar*>(rid.c_str()));
        f.link = link;
      }
    }
    for (const auto& c : n.children) inline_node(c, f);
  }

  // The picture's bytes: a data: address, or a file below the source's folder.
  std::optional<fs::path> picture_file(const std::string& src, std::string& data) {
    // On success the result has two forms: an empty path means the bytes are already in `data`,
    // any other path is a file still to be read. No value means the source is not accepted.
    if (src.starts_with("data:")) {
      const auto comma = src.find(',');
      if (comma == std::string::npos || src.substr(0, comma).find(";base64") == std::string::npos) return std::nullopt;
      try {
        data = office::base64_decode(src.substr(comma + 1));
      } catch (const std::exception&) {
        return std::nullopt;
      }
      if (data.size() > office::kMaxPictureBytes) return std::nullopt;
      return fs::path();
    }
    if (!root_ || src.find("://") != std::string::npos || src.starts_with("//")) return std::nullopt;
    try {
      // relative_path() drops a leading slash, so "/img/a.png" is looked for below the root;
      // joined as it is, an absolute path would replace the root. A root that does not exist makes
      // canonical() throw, which also ends in no value.
      const fs::path root = fs::canonical(*root_);
      const fs::path resolved = security::validate_path((root / fs::path(src).relative_path()).string());
      std::error_code ec;
      if (!security::is_within(resolved, root) || !fs::is_regular_file(resolved, ec)) return std::nullopt;
      return resolved;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  void picture(const Node& n) {
    const std::string* src = n.attribute("src");
    const std::string* alt = n.attribute("alt");
    std::string data;
    auto file = src ? picture_file(*src, data) : std::nullopt;
    if (file) {
      try {
        fs::path to_read = *file;
        std::optional<TempPicture> temp;
        // The temporary file has to last until picture_size() has read it, hence an optional in
        // the outer scope of the try block.
        if (file->empty()) {
          temp.emplace(data);
          to_read = temp->path;
        }
        std::string ext;
        const auto [w, h] = office::picture_size(to_read, ext);
        if (file->empty() == false) {
          std::ifstream in(to_read, std::ios::binary);
          std::ostringstream bytes;
          bytes << in.rdbuf();
          data = bytes.str();
        }
        long long cx = w * kEmuPerPx, cy = h * kEmuPerPx;
        // Height is scaled before cx is overwritten, as it needs the old width. For 1152 x 800
        // pixels, cx is 10972800 and cy 7620000; cy becomes 3810000 and cx 5486400. Height has no
        // cap of its own.
        if (cx > kMaxPictureEmu) {
          cy = cy * kMaxPictureEmu / cx;
          cx = kMaxPictureEmu;
        }
        doc_.add_picture_run(paragraph(), data, ext, cx, cy, alt ? *alt : "picture");
        return;
      } catch (const std::exception&) {
        // not a picture we take: its alternative text stands in
      }
    }
    if (alt && !alt->empty()) run(*alt, Format{});
  }

  // A data: picture written out for libvips to read its header.
  struct TempPicture {
    fs::path path;
    // mkstemp creates the file under a unique name. The descriptor is closed at once because the
    // bytes are written by path.
    explicit TempPicture(const std::string& bytes) {
      char tmpl[] = "/tmp/halvo-picture-XXXXXX";
      const int fd = ::mkstemp(tmpl);
      if (fd < 0) throw std::runtime_error("cannot write a picture");
      ::close(fd);
      path = tmpl;
      office::write_file_bytes(path, bytes);
    }
    ~TempPicture() {
      // The error code form does not throw on a failed removal, which matters when this runs while
      // an exception from picture_size() is passing through.
      std::error_code ec;
      fs::remove(path, ec);
    }
  };

  docx::Document& doc_;
  const std::optional<fs::path>& root_;
  xmlNode* para_ = nullptr;
  std::string style_;
  bool quote_ = false;
  bool list_ordered_ = false;
};

// In the rewrite text, \1 stands for the first captured group.
void replace_all(std::string& s, const char* pattern, const char* rewrite) {
  const RE2 re(pattern);
  RE2::GlobalReplace(&s, re, rewrite);
}

}  // namespace

void html_to_docx(std::string_view html, docx::Document& doc, const std::optional<fs::path>& resource_root) {
  auto root = tools::html::parse(html);
  // A fragment without a body element is walked from the root of the tree.
  const Node* body = tools::html::find_first(*root, [](const Node& n) { return n.tag == "body"; });
  Walker w(doc, resource_root);
  w.blocks(body ? *body : *root);
}

std::string html_to_markdown(std::string_view html) {
  std::string s(html);
  // Tags that carry meaning must be replaced before the general tag removal, and blank lines are
  // merged after it. "<h1>Hi</h1><p>A <em>b</em></p>" becomes "# Hi\nA *b*". The lazy groups keep
  // two neighbouring paragraphs apart, and the optional part after the tag name must begin with
  // white space, so <p does not match <pre>.
  replace_all(s, "(?i)<br\\s*/?>", "\n");
  replace_all(s, "(?i)<h1(?:\\s[^>]*)?>(.*?)</h1>", "# \\1\n");
  replace_all(s, "(?i)<h2(?:\\s[^>]*)?>(.*?)</h2>", "## \\1\n");
  replace_all(s, "(?i)<h3(?:\\s[^>]*)?>(.*?)</h3>", "### \\1\n");
  replace_all(s, "(?is)<p(?:\\s[^>]*)?>(.*?)</p>", "\\1\n\n");
  replace_all(s, "(?is)<strong>(.*?)</strong>", "**\\1**");
  replace_all(s, "(?is)<em>(.*?)</em>", "*\\1*");
  replace_all(s, "<[^>]+>", "");
  replace_all(s, "\n{3,}", "\n\n");
  return halvo::text::trimmed(s);
}

}  // namespace vexo::skills
