/*
 * Turns an HTML page into a title and readable text, as Markdown or plain. extract_content parses
 * the page, strips page furniture from the tree, picks the element that seems to hold the main
 * text and renders it with Writer. When that gives under 100 characters although the body holds
 * over 500, the page is parsed again and a simpler fallback takes over, because the first tree has
 * lost nodes by then. Writer collects inline text in a running paragraph and moves it to a list of
 * finished blocks at block boundaries; list items, cells and quotations are rendered by a Writer
 * of their own.
 */
#include "vexo/tools/html_extract.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <vector>

#include "vexo/tools/html_dom.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools::web {

namespace {

using html::Node;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The set of is_space as a table, for the inner loop of text. The index must be an unsigned char:
// bytes of multi-byte UTF-8 characters may be negative as char.
constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> t{};
  for (const char c : {' ', '\t', '\n', '\r', '\f'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

template <std::size_t N>
bool one_of(std::string_view tag, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), tag) != set.end();
}

// Never part of the text.
constexpr std::array<std::string_view, 20> kSkipped = {
    "script", "style",  "noscript", "template", "img",    "picture", "svg",
    "video",  "audio",  "iframe",   "object",   "embed",  "canvas",  "head",
    "input",  "select", "button",   "textarea", "map",    "source"};

// Elements that end the running paragraph.
constexpr std::array<std::string_view, 28> kBlocks = {
    "p",       "div",     "section", "article",  "main",     "header",  "footer",
    "figure",  "figcaption", "address", "dl",    "dt",       "dd",      "details",
    "summary", "form",    "fieldset", "center",  "body",     "html",    "nav",
    "aside",   "hgroup",  "caption",  "legend",  "noframes", "search",  "menu"};

// Writes a subtree as Markdown (or as plain text): one block per paragraph, heading, list,
// table, quotation or preformatted piece, blocks separated by an empty line.
class Writer {
 public:
  Writer(bool markdown, bool links) : markdown_(markdown), links_(links) {}

  // The last flush picks up inline text that no block element closed. blocks_ is not emptied, so a
  // Writer serves for one render.
  std::string render(const Node& root) {
    walk(root);
    flush();
    std::string out;
    for (const auto& b : blocks_) {
      if (!out.empty()) out += "\n\n";
      out += b;
    }
    return out;
  }

 private:
  // Same settings, but an empty paragraph and block list, so nested content cannot mix with what
  // this Writer has gathered.
  Writer child() const { return Writer(markdown_, links_); }

  // Ends the running paragraph: trimmed, it becomes a block, and one of white space alone leaves
  // nothing. The handlers of block elements call this first, so that text standing before the
  // element also comes out before it.
  void flush() {
    std::string_view p = html::trim(para_);
    if (!p.empty() && p.find('\n') == std::string_view::npos) {
      blocks_.emplace_back(p);
    } else if (!p.empty()) {
      // Blanks around a line break (from <br>) go.
      std::string cleaned;
      // "one \n two" becomes "one\ntwo". Two line breaks in a row both stay.
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\n') {
          while (!cleaned.empty() && cleaned.back() == ' ') cleaned.pop_back();
          cleaned += '\n';
          while (i + 1 < p.size() && p[i + 1] == ' ') ++i;
        } else {
          cleaned += p[i];
        }
      }
      blocks_.push_back(std::move(cleaned));
    }
    para_.clear();
  }

  // Runs of white space become one blank (none at the start of a paragraph or of a line).
  // Stretches whose only white space is single blanks between words are copied as they are.
  void text(std::string_view t) {
    const std::size_t n = t.size();
    std::size_t i = 0;
    while (i < n) {
      if (kSpace[static_cast<unsigned char>(t[i])]) {
        // The test looks at para_, not at this text node, so a blank ending one node and another
        // starting the next still give a single blank.
        if (!para_.empty() && para_.back() != ' ' && para_.back() != '\n') para_ += ' ';
        while (++i < n && kSpace[static_cast<unsigned char>(t[i])]) {
        }
        continue;
      }
      std::size_t j = i + 1;
      while (j < n) {
        const auto c = static_cast<unsigned char>(t[j]);
        // A blank stays in the stretch only when a word follows it directly. For "a b  c" the scan
        // stops at the first of the two blanks and copies "a b"; the branch above then adds one
        // blank, and "c" is copied next.
        if (kSpace[c] && (c != ' ' || j + 1 == n || kSpace[static_cast<unsigned char>(t[j + 1])]))
          break;
        ++j;
      }
      para_.append(t.data() + i, j - i);
      i = j;
    }
  }

  // The inline text of `n`'s children, rendered on their own.
  std::string inner(const Node& n) {
    std::string saved;
    // walk writes into para_, so the outer paragraph is set aside during the children and put back
    // afterwards. With para_ empty, white space at the start of the children's text is dropped.
    saved.swap(para_);
    for (const auto& c : n.children) walk(c);
    std::string got;
    got.swap(para_);
    para_.swap(saved);
    return got;
  }

  void wrap(const Node& n, std::string_view mark) {
    std::string in = inner(n);
    std::string_view t = html::trim(in);
    // Without text no marks are written, or "****" would show up in the output.
    if (t.empty()) {
      if (!in.empty()) text(" ");
      return;
    }
    if (!in.empty() && is_space(in.front())) text(" ");
    para_ += mark;
    para_ += t;
    para_ += mark;
    // The marks must touch the text to count as Markdown emphasis, so a blank at the end moves
    // outside: "x " in a strong element gives "**x** ".
    if (is_space(in.back())) para_ += ' ';
  }

  // The blocks of `n`'s children as one text, lines joined.
  std::string nested(const Node& n, std::string_view joiner = "\n") {
    Writer w = child();
    // Walks the children and not `n` itself: for an li or a blockquote, walk would call nested on
    // the same node again without end.
    for (const auto& c : n.children) w.walk(c);
    w.flush();
    std::string out;
    for (const auto& b : w.blocks_) {
      if (!out.empty()) out += joiner;
      out += b;
    }
    return out;
  }

  void list(const Node& n, bool ordered) {
    flush();
    std::string out;
    int number = 1;
    for (const auto& item : n.children) {
      if (item.is_text) continue;
      if (item.tag != "li") {
        // Stray content of a list (or a nested list outside an item).
        std::string body = nested(item);
        // In a list placed directly inside this one, the items reach walk's own li branch, so they
        // get "- " even when that list is ordered.
        if (!body.empty()) out += (out.empty() ? "" : "\n") + body;
        continue;
      }
      std::string body = nested(item);
      if (html::trim(body).empty()) continue;
      // The number advances for items that are written, so an empty one leaves no gap: "a", empty,
      // "b" gives "1. a" and "2. b".
      std::string prefix = ordered ? std::to_string(number++) + ". " : "- ";
      std::string indented;
      for (char c : body) {
        indented += c;
        // Further lines are indented by the width of the marker, three blanks after "1. " and two
        // after "- ", which keeps nested lists and paragraphs inside their item in Markdown.
        if (c == '\n') indented += std::string(prefix.size(), ' ');
      }
      if (!out.empty()) out += '\n';
      out += prefix + indented;
    }
    if (!out.empty()) blocks_.push_back(std::move(out));
  }

  // Gathers the table's own rows, directly below it or in its sections. It does not look for rows
  // inside cells: a table in a cell is rendered by nested as part of that cell's text.
  void collect_rows(const Node& n, std::vector<std::vector<std::string>>& rows) {
    for (const auto& c : n.children) {
      if (c.is_text) continue;
      if (c.tag == "tr") {
        std::vector<std::string> cells;
        for (const auto& cell : c.children) {
          if (cell.is_text || (cell.tag != "td" && cell.tag != "th")) continue;
          std::string t = nested(cell, " ");
          // A row has to stay on one line in both output forms.
          std::replace(t.begin(), t.end(), '\n', ' ');
          cells.push_back(std::move(t));
        }
        // Rows without any text are dropped, but an empty cell in a kept row stays, so that the
        // cells after it keep their column.
        if (std::any_of(cells.begin(), cells.end(), [](const std::string& s) { return !s.empty(); }))
          rows.push_back(std::move(cells));
      } else if (c.tag == "thead" || c.tag == "tbody" || c.tag == "tfoot") {
        collect_rows(c, rows);
      }
    }
  }

  void table(const Node& n) {
    flush();
    std::vector<std::vector<std::string>> rows;
    collect_rows(n, rows);
    if (rows.empty()) return;
    std::string out;
    if (!markdown_) {
      for (const auto& r : rows) {
        std::string line;
        for (const auto& cell : r) {
          // Plain text has no columns to line up, so empty cells are left out here: "a", "", "b"
          // gives "a | b".
          if (cell.empty()) continue;
          if (!line.empty()) line += " | ";
          line += cell;
        }
        if (!out.empty()) out += '\n';
        out += line;
      }
      blocks_.push_back(std::move(out));
      return;
    }
    std::size_t columns = 0;
    // The widest row sets the column count, and line fills shorter rows with empty cells.
    for (const auto& r : rows) columns = std::max(columns, r.size());
    auto line = [&](const std::vector<std::string>& r) {
      std::string l = "|";
      for (std::size_t i = 0; i < columns; ++i) {
        std::string cell = i < r.size() ? r[i] : std::string();
        std::string escaped;
        for (char c : cell) {
          // A bare bar in the text would start a new cell.
          if (c == '|') escaped += '\\';
          escaped += c;
        }
        l += " " + escaped + " |";
      }
      return l;
    };
    // A Markdown table needs a header row, so the first row serves as one whether its cells are th
    // or td. Rows {a, b} and {c} give "| a | b |", "| --- | --- |" and "| c |  |".
    out = line(rows.front()) + "\n|";
    for (std::size_t i = 0; i < columns; ++i) out += " --- |";
    for (std::size_t i = 1; i < rows.size(); ++i) out += "\n" + line(rows[i]);
    blocks_.push_back(std::move(out));
  }

  // Dispatches on the tag, and the branches that handle an element return. Elements without a
  // branch, such as span, add nothing of their own: their children are walked into the running
  // paragraph.
  void walk(const Node& n) {
    if (n.is_text) {
      text(n.text);
      return;
    }
    const std::string_view tag = n.tag;
    if (one_of(tag, kSkipped)) return;
    if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
      flush();
      std::string t(html::trim(inner(n)));
      // A Markdown heading ends with its line, so a break inside it becomes a blank.
      std::replace(t.begin(), t.end(), '\n', ' ');
      if (!t.empty()) {
        // The digit gives the number of marks: h3 yields "### ".
        blocks_.push_back(markdown_ ? std::string(tag[1] - '0', '#') + " " + t : t);
      }
      return;
    }
    if (tag == "br") {
      // The break stays inside the paragraph; flush later removes the blanks around it.
      para_ += '\n';
      return;
    }
    if (tag == "hr") {
      flush();
      if (markdown_) blocks_.push_back("---");
      return;
    }
    if (tag == "ul" || tag == "ol") {
      list(n, tag == "ol");
      return;
    }
    if (tag == "table") {
      table(n);
      return;
    }
    if (tag == "pre") {
      flush();
      // Taken straight from the tree and not through text, which would collapse the indentation
      // and line breaks that matter here.
      std::string code = n.text_content();
      while (!code.empty() && code.back() == '\n') code.pop_back();
      // HTML ignores a line feed directly after the opening tag, so one is removed; further empty
      // lines at the start stay.
      if (!code.empty() && code.front() == '\n') code.erase(0, 1);
      if (html::trim(code).empty()) return;
      blocks_.push_back(markdown_ ? "```\n" + code + "\n```" : code);
      return;
    }
    if (tag == "blockquote") {
      flush();
      std::string body = nested(n, "\n\n");
      if (body.empty()) return;
      if (!markdown_) {
        blocks_.push_back(std::move(body));
        return;
      }
      std::string quoted = "> ";
      for (char c : body) {
        quoted += c;
        // Empty lines get the mark too, which keeps the paragraphs in one quotation: "a\n\nb"
        // becomes "> a\n> \n> b".
        if (c == '\n') quoted += "> ";
      }
      blocks_.push_back(std::move(quoted));
      return;
    }
    if (tag == "li") {  // outside a list
      flush();
      std::string body = nested(n);
      if (!body.empty()) blocks_.push_back("- " + body);
      return;
    }
    // In plain text these tags match no branch and fall through to the general walk, so their
    // words appear without marks.
    if (markdown_ && (tag == "strong" || tag == "b")) return wrap(n, "**");
    if (markdown_ && (tag == "em" || tag == "i")) return wrap(n, "*");
    if (markdown_ && tag == "code") return wrap(n, "`");
    if (tag == "a" && links_ && markdown_) {
      const std::string* href = n.attribute("href");
      std::string in = inner(n);
      std::string_view t = html::trim(in);
      if (href && !href->empty() && !t.empty()) {
        // Both an address and visible text are needed for a link; otherwise the text alone is
        // kept.
        para_ += "[" + std::string(t) + "](" + *href + ")";
      } else {
        text(in);
      }
      return;
    }
    const bool block = one_of(tag, kBlocks);
    // Flushed before and after, so the element's text joins neither the paragraph in front of it
    // nor the one behind.
    if (block) flush();
    for (const auto& c : n.children) walk(c);
    if (block) flush();
  }

  bool markdown_;
  bool links_;
  std::string para_;
  // Finished blocks in output order. None is empty and none carries a separator; render and nested
  // add those.
  std::vector<std::string> blocks_;
};

// ---- The main-text extractor ----

constexpr std::array<std::string_view, 8> kNoise = {
    "script", "style", "noscript", "iframe", "template", "form", "nav", "aside"};

// Class or id words that mark page furniture rather than the text.
constexpr std::array<std::string_view, 20> kFurnitureParts = {
    "sidebar", "widget", "advert", "banner",   "cookie",    "social",  "share",
    "related", "breadcrumb", "comment", "footer", "newsletter", "promo", "popup",
    "modal",   "subscribe",  "navbar",  "masthead", "sponsor", "toolbar"};
// Compared as whole words, since as parts they would hit unrelated ones: "ad" is in "shadow" and
// "nav" in "navy".
constexpr std::array<std::string_view, 5> kFurnitureWords = {"ad", "ads", "nav", "menu", "skip"};

bool is_furniture_word(std::string_view word) {
  std::string w(word);
  std::transform(w.begin(), w.end(), w.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (one_of(std::string_view(w), kFurnitureWords)) return true;
  return std::any_of(kFurnitureParts.begin(), kFurnitureParts.end(),
                     [&](std::string_view p) { return w.find(p) != std::string::npos; });
}

bool words_match(const std::string* value) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t\r\n\f");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // For the last word find_first_of returns npos, which min turns into the remaining length.
    const auto end = std::min(rest.find_first_of(" \t\r\n\f"), rest.size());
    if (is_furniture_word(rest.substr(0, end))) return true;
    rest.remove_prefix(end);
  }
  return false;
}

bool is_noise(const Node& n, bool in_article) {
  const std::string_view tag = n.tag;
  if (one_of(tag, kNoise)) return true;
  // Inside an article these usually hold its headline or notes, so they are dropped only outside
  // one.
  if ((tag == "header" || tag == "footer") && !in_article) return true;
  // Must come before the attribute checks: a body with the class "has-sidebar" would otherwise
  // take the whole page with it.
  if (tag == "body" || tag == "html" || tag == "article" || tag == "main") return false;
  // The attributes that tell, read in one pass (the first of each name counts).
  const std::string* cls = nullptr;
  const std::string* id = nullptr;
  const std::string* role = nullptr;
  const std::string* aria_hidden = nullptr;
  for (const auto& [k, v] : n.attributes) {
    // The presence of this attribute hides the element, whatever its value.
    if (k == "hidden") return true;
    if (k == "class") {
      if (!cls) cls = &v;
    } else if (k == "id") {
      if (!id) id = &v;
    } else if (k == "role") {
      if (!role) role = &v;
    } else if (k == "aria-hidden") {
      if (!aria_hidden) aria_hidden = &v;
    }
  }
  if (aria_hidden && *aria_hidden == "true") return true;
  if (role) {
    if (*role == "navigation" || *role == "banner" || *role == "contentinfo" ||
        *role == "complementary" || *role == "dialog")
      return true;
  }
  return words_match(cls) || words_match(id);
}

void strip_noise(Node& n, bool in_article) {
  // Noise goes before the descent, so removed subtrees are not visited. Children are judged by
  // whether `n` lies in an article or is one; the flag stays set all the way down.
  std::erase_if(n.children, [&](const Node& c) { return !c.is_text && is_noise(c, in_article); });
  for (auto& c : n.children) strip_noise(c, in_article || c.tag == "article");
}

// Characters of text below `n` outside links.
std::size_t plain_length(const Node& n) {
  if (n.is_text) return html::trim(n.text).size();
  // Link text counts nothing, which keeps menus and link lists from looking like running text.
  if (n.tag == "a") return 0;
  std::size_t total = 0;
  for (const auto& c : n.children) total += plain_length(c);
  return total;
}

constexpr std::array<std::string_view, 13> kTextBlocks = {
    "p", "pre", "blockquote", "table", "ul", "ol", "h1", "h2", "h3", "h4", "h5", "h6", "dl"};

// How much running text an element holds directly: its paragraphs, lists and tables.
std::size_t score(const Node& n) {
  std::size_t s = 0;
  for (const auto& c : n.children) {
    if (c.is_text) {
      s += html::trim(c.text).size();
    } else if (one_of(std::string_view(c.tag), kTextBlocks)) {
      s += plain_length(c);
    }
  }
  return s;
}

void best_container(const Node& n, const Node*& best, std::size_t& best_score) {
  if (n.is_text) return;
  if (n.tag == "div" || n.tag == "section" || n.tag == "td" || n.tag == "body" ||
      n.tag == "article" || n.tag == "main") {
    const std::size_t s = score(n);
    // Strictly greater, so the earlier element wins a tie, and `best` stays null when nothing
    // scores above the caller's starting 0.
    if (s > best_score) best = &n, best_score = s;
  }
  for (const auto& c : n.children) best_container(c, best, best_score);
}

std::string main_text(Node& root, bool markdown) {
  // Changes the caller's tree, so whatever needs the full page has to be read before.
  strip_noise(root, false);
  const Node* body = html::find_first(root, [](const Node& n) { return n.tag == "body"; });
  if (!body) body = &root;
  const Node* chosen = html::find_first(*body, [](const Node& n) {
    if (n.tag == "article") return true;
    if (n.tag == "main") return true;
    const std::string* role = n.attribute("role");
    return role && *role == "main";
  });
  if (!chosen || plain_length(*chosen) < 200) {
    const Node* best = nullptr;
    std::size_t best_score = 0;
    best_container(*body, best, best_score);
    // A marked element with little text gives way only to a better score: at 150 bytes it loses to
    // a div scoring 900 but stays against one scoring 120.
    if (best && (!chosen || best_score > plain_length(*chosen))) chosen = best;
  }
  if (!chosen) chosen = body;
  return Writer(markdown, false).render(*chosen);
}

// ---- The fallback extraction ----

constexpr std::array<std::string_view, 8> kFallbackRemoved = {
    "script", "style", "nav", "footer", "header", "aside", "iframe", "noscript"};
constexpr std::array<std::string_view, 11> kBoilerplateClass = {
    "sidebar", "widget",       "ad-",     "advertisement", "banner", "cookie",
    "social-share", "social_share", "related-", "breadcrumb", "comment"};
constexpr std::array<std::string_view, 6> kBoilerplateId = {
    "sidebar", "comments", "cookie", "ad-", "advertisement", "social"};

template <std::size_t N>
bool attribute_holds(const Node& n, std::string_view name, const std::array<std::string_view, N>& parts) {
  const std::string* v = n.attribute(name);
  // A case-sensitive search for parts anywhere in the value, unlike words_match, which splits it
  // and lowers each word.
  return v && std::any_of(parts.begin(), parts.end(),
                          [&](std::string_view p) { return v->find(p) != std::string::npos; });
}

void text_pieces(const Node& n, std::string& out) {
  if (n.is_text) {
    std::string_view t = html::trim(n.text);
    if (t.empty()) return;
    // Each text node gets a line of its own, so "one <b>two</b>" gives two lines.
    if (!out.empty()) out += '\n';
    out += t;
    return;
  }
  for (const auto& c : n.children) text_pieces(c, out);
}

std::string fallback_extract(std::string_view page, bool markdown) {
  auto root = html::parse(page);
  html::remove_if(*root, [](const Node& n) { return one_of(std::string_view(n.tag), kFallbackRemoved); });
  html::remove_if(*root, [](const Node& n) {
    return attribute_holds(n, "class", kBoilerplateClass) || attribute_holds(n, "id", kBoilerplateId);
  });
  // A main element is preferred wherever it stands, then article, then the role, then body,
  // whereas main_text takes the first match of its kinds in document order.
  const Node* part = html::find_first(*root, [](const Node& n) { return n.tag == "main"; });
  if (!part) part = html::find_first(*root, [](const Node& n) { return n.tag == "article"; });
  if (!part) part = html::find_first(*root, [](const Node& n) {
    const std::string* role = n.attribute("role");
    return role && *role == "main";
  });
  if (!part) part = html::find_first(*root, [](const Node& n) { return n.tag == "body"; });
  if (!part) part = root.get();
  if (!markdown) {
    std::string out;
    text_pieces(*part, out);
    return clean_text(out);
  }
  std::string md = Writer(true, true).render(*part);
  std::string out;
  for (std::size_t i = 0; i < md.size();) {
    std::size_t j = i;
    while (j < md.size() && (md[j] == ' ' || md[j] == '\t')) ++j;
    // Runs of four or more blanks or tabs shrink to two blanks and shorter ones are copied. When
    // there is no run, j equals i, and the maximum of 1 copies that single character: "a", five
    // blanks and "b" become "a", two blanks and "b".
    if (j - i >= 4) {
      out += "  ";
    } else {
      out.append(md, i, std::max<std::size_t>(j - i, 1));
    }
    i = std::max(j, i + 1);
  }
  return clean_text(out);
}

// Whether the body's text pieces, trimmed and joined without a separator, are longer than
// `chars` characters.
bool body_text_exceeds(const Node& root, std::size_t chars) {
  const Node* body = html::find_first(root, [](const Node& n) { return n.tag == "body"; });
  if (!body) return false;
  std::size_t total = 0;
  // The order of the visits does not affect a sum, so a plain stack does, and the walk stops once
  // the bound is passed.
  std::vector<const Node*> stack{body};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->is_text) {
      total += utils::utf8_length(html::trim(n->text));
      if (total > chars) return true;
      continue;
    }
    for (const auto& c : n->children) stack.push_back(&c);
  }
  return false;
}

// Fewer than `chars` characters (bytes that do not continue a UTF-8 sequence), counted no
// further than needed.
bool fewer_chars_than(std::string_view s, std::size_t chars) {
  std::size_t n = 0;
  for (const char c : s) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so "é", two bytes,
    // counts once.
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80 && ++n >= chars) return false;
  }
  return n < chars;
}

// The first `limit` characters of `s`, taken whole when it has no more bytes than that.
std::string first_chars(std::string s, std::size_t limit) {
  // A string never has more characters than bytes, so no counting is needed here.
  if (limit >= s.size()) return s;
  return std::string(utils::utf8_prefix(s, limit));
}

}  // namespace

std::string clean_text(std::string_view text) {
  // Trimmed first: cutting runs of line feeds to two adds no white space at either end.
  text = html::trim(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t lf = text.find('\n', i);
    if (lf == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, lf - i));
    std::size_t end = lf;
    while (end < text.size() && text[end] == '\n') ++end;
    // One or two line feeds stay and longer runs become two: "a\n\n\n\nb" gives "a\n\nb". A blank
    // between line feeds separates the runs.
    out.append(std::min<std::size_t>(end - lf, 2), '\n');
    i = end;
  }
  return out;
}

std::string page_title(std::string_view html) { return html::title_of(*html::parse(html)); }

ExtractedContent extract_content(std::string_view page, std::string_view /*url*/,
                                 std::string_view format, std::size_t limit) {
  // Any other format name gives plain text.
  const bool markdown = format == "markdown";
  ExtractedContent result;
  std::string text;
  bool long_body = false;
  try {
    auto root = html::parse(page);
    result.title = html::title_of(*root);
    // Measured before main_text, which strips the tree.
    long_body = body_text_exceeds(*root, 500);
    text = main_text(*root, markdown);
  } catch (const std::exception&) {
    text.clear();  // an extractor failure counts as no text
  }
  // Both conditions must hold: 60 characters out of a body of 2000 call for the fallback, while 60
  // out of a body of 80 are kept. The call lies outside the try, so its exceptions reach the
  // caller.
  if (fewer_chars_than(html::trim(text), 100) && long_body) {
    result.content = first_chars(fallback_extract(page, markdown), limit);
    return result;
  }
  // Cut after cleaning, so that the limit counts characters the caller really gets.
  result.content = first_chars(clean_text(text), limit);
  return result;
}

}  // namespace vexo::tools::web
