#include "vexo/tools/html_extract.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <initializer_list>
#include <vector>

#include "text/text.h"
#include "vexo/tools/html_page.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools::web {

namespace {

using html::Item;
using html::kNoItem;
using html::Page;
using html::Tag;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// HTML's blanks (no vertical tab).
std::string_view trim(std::string_view s) { return halvo::text::trim(s, " \t\r\n\f"); }

using TagSet = std::bitset<static_cast<std::size_t>(Tag::count)>;

TagSet tags(std::initializer_list<Tag> list) {
  TagSet set;
  for (Tag t : list) set[static_cast<std::size_t>(t)] = true;
  return set;
}

bool in(const TagSet& set, const Item& it) { return set[static_cast<std::size_t>(it.tag)]; }

// Never part of the text.
const TagSet kSkipped = tags({Tag::script, Tag::style, Tag::noscript, Tag::template_, Tag::img,
                              Tag::picture, Tag::svg, Tag::video, Tag::audio, Tag::iframe, Tag::object,
                              Tag::embed, Tag::canvas, Tag::head, Tag::input, Tag::select, Tag::button,
                              Tag::textarea, Tag::map, Tag::source});

// Elements that end the running paragraph.
const TagSet kBlocks = tags({Tag::p, Tag::div, Tag::section, Tag::article, Tag::main, Tag::header,
                             Tag::footer, Tag::figure, Tag::figcaption, Tag::address, Tag::dl, Tag::dt,
                             Tag::dd, Tag::details, Tag::summary, Tag::form, Tag::fieldset, Tag::center,
                             Tag::body, Tag::html, Tag::nav, Tag::aside, Tag::hgroup, Tag::caption,
                             Tag::legend, Tag::noframes, Tag::search, Tag::menu});

// The children of an item that the text is made of: elements and texts not cut away.
class Children {
 public:
  Children(const Page& page, std::uint32_t parent) : page_(page), first_(skip(page.items[parent].first_child)) {}
  struct Iter {
    const Children* c;
    std::uint32_t i;
    std::uint32_t operator*() const { return i; }
    Iter& operator++() {
      i = c->skip(c->page_.items[i].next);
      return *this;
    }
    bool operator!=(const Iter& o) const { return i != o.i; }
  };
  Iter begin() const { return {this, first_}; }
  Iter end() const { return {this, kNoItem}; }

 private:
  std::uint32_t skip(std::uint32_t i) const {
    while (i != kNoItem && (page_.items[i].removed || page_.items[i].kind == Item::Other)) i = page_.items[i].next;
    return i;
  }
  const Page& page_;
  std::uint32_t first_;
};

// Writes a subtree as Markdown (or as plain text): one block per paragraph, heading, list,
// table, quotation or preformatted piece, blocks separated by an empty line.
class Writer {
 public:
  Writer(const Page& page, bool markdown, bool links) : page_(page), markdown_(markdown), links_(links) {}

  std::string render(std::uint32_t root) {
    walk(root);
    flush();
    std::string out;
    std::size_t size = 0;
    for (const auto& b : blocks_) size += b.size() + 2;
    out.reserve(size);
    for (const auto& b : blocks_) {
      if (!out.empty()) out += "\n\n";
      out += b;
    }
    return out;
  }

 private:
  Writer child() const { return Writer(page_, markdown_, links_); }
  const Item& item(std::uint32_t i) const { return page_.items[i]; }

  void flush() {
    std::string_view p = trim(para_);
    if (!p.empty() && p.find('\n') == std::string_view::npos) {
      blocks_.emplace_back(p);
    } else if (!p.empty()) {
      // Blanks around a line break (from <br>) go.
      std::string cleaned;
      cleaned.reserve(p.size());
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

  // Appends text with each run of blanks made one space (none at the start of a line).
  void text(std::string_view t) {
    std::size_t n = para_.size();
    para_.resize(n + t.size());
    char* out = para_.data();
    char last = n ? out[n - 1] : '\0';
    for (char c : t) {
      if (is_space(c)) {
        if (n == 0 || last == ' ' || last == '\n') continue;
        c = ' ';
      }
      out[n++] = c;
      last = c;
    }
    para_.resize(n);
  }

  // The inline text of `n`'s children, rendered on their own.
  std::string inner(std::uint32_t n) {
    std::string saved;
    saved.swap(para_);
    for (std::uint32_t c : Children(page_, n)) walk(c);
    std::string got;
    got.swap(para_);
    para_.swap(saved);
    return got;
  }

  void wrap(std::uint32_t n, std::string_view mark) {
    std::string in = inner(n);
    std::string_view t = trim(in);
    if (t.empty()) {
      if (!in.empty()) text(" ");
      return;
    }
    if (!in.empty() && is_space(in.front())) text(" ");
    para_ += mark;
    para_ += t;
    para_ += mark;
    if (is_space(in.back())) para_ += ' ';
  }

  // The blocks of `n`'s children as one text, lines joined.
  std::string nested(std::uint32_t n, std::string_view joiner = "\n") {
    Writer w = child();
    for (std::uint32_t c : Children(page_, n)) w.walk(c);
    w.flush();
    std::string out;
    for (const auto& b : w.blocks_) {
      if (!out.empty()) out += joiner;
      out += b;
    }
    return out;
  }

  void list(std::uint32_t n, bool ordered) {
    flush();
    std::string out;
    int number = 1;
    for (std::uint32_t i : Children(page_, n)) {
      if (item(i).kind == Item::Text) continue;
      if (item(i).tag != Tag::li) {
        // Stray content of a list (or a nested list outside an item).
        std::string body = nested(i);
        if (!body.empty()) out += (out.empty() ? "" : "\n") + body;
        continue;
      }
      std::string body = nested(i);
      if (trim(body).empty()) continue;
      std::string prefix = ordered ? std::to_string(number++) + ". " : "- ";
      std::string indented;
      for (char c : body) {
        indented += c;
        if (c == '\n') indented += std::string(prefix.size(), ' ');
      }
      if (!out.empty()) out += '\n';
      out += prefix + indented;
    }
    if (!out.empty()) blocks_.push_back(std::move(out));
  }

  void collect_rows(std::uint32_t n, std::vector<std::vector<std::string>>& rows) {
    for (std::uint32_t c : Children(page_, n)) {
      const Item& it = item(c);
      if (it.kind == Item::Text) continue;
      if (it.tag == Tag::tr) {
        std::vector<std::string> cells;
        for (std::uint32_t cell : Children(page_, c)) {
          const Item& ci = item(cell);
          if (ci.kind == Item::Text || (ci.tag != Tag::td && ci.tag != Tag::th)) continue;
          std::string t = nested(cell, " ");
          std::replace(t.begin(), t.end(), '\n', ' ');
          cells.push_back(std::move(t));
        }
        if (std::any_of(cells.begin(), cells.end(), [](const std::string& s) { return !s.empty(); }))
          rows.push_back(std::move(cells));
      } else if (it.tag == Tag::thead || it.tag == Tag::tbody || it.tag == Tag::tfoot) {
        collect_rows(c, rows);
      }
    }
  }

  void table(std::uint32_t n) {
    flush();
    std::vector<std::vector<std::string>> rows;
    collect_rows(n, rows);
    if (rows.empty()) return;
    std::string out;
    if (!markdown_) {
      for (const auto& r : rows) {
        std::string line;
        for (const auto& cell : r) {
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
    for (const auto& r : rows) columns = std::max(columns, r.size());
    auto line = [&](const std::vector<std::string>& r) {
      std::string l = "|";
      for (std::size_t i = 0; i < columns; ++i) {
        l += ' ';
        if (i < r.size()) {
          for (char c : r[i]) {
            if (c == '|') l += '\\';
            l += c;
          }
        }
        l += " |";
      }
      return l;
    };
    out = line(rows.front()) + "\n|";
    for (std::size_t i = 0; i < columns; ++i) out += " --- |";
    for (std::size_t i = 1; i < rows.size(); ++i) out += "\n" + line(rows[i]);
    blocks_.push_back(std::move(out));
  }

  void walk(std::uint32_t n) {
    const Item& it = item(n);
    if (it.kind == Item::Text) {
      text(it.name);
      return;
    }
    if (it.kind != Item::Element) {  // the document
      for (std::uint32_t c : Children(page_, n)) walk(c);
      return;
    }
    const Tag tag = it.tag;
    if (in(kSkipped, it)) return;
    if (tag >= Tag::h1 && tag <= Tag::h6) {
      flush();
      std::string t(trim(inner(n)));
      std::replace(t.begin(), t.end(), '\n', ' ');
      if (!t.empty()) {
        const auto level = static_cast<std::size_t>(tag) - static_cast<std::size_t>(Tag::h1) + 1;
        blocks_.push_back(markdown_ ? std::string(level, '#') + " " + t : t);
      }
      return;
    }
    if (tag == Tag::br) {
      para_ += '\n';
      return;
    }
    if (tag == Tag::hr) {
      flush();
      if (markdown_) blocks_.push_back("---");
      return;
    }
    if (tag == Tag::ul || tag == Tag::ol) {
      list(n, tag == Tag::ol);
      return;
    }
    if (tag == Tag::table) {
      table(n);
      return;
    }
    if (tag == Tag::pre) {
      flush();
      std::string code = page_.text_content(n);
      while (!code.empty() && code.back() == '\n') code.pop_back();
      if (!code.empty() && code.front() == '\n') code.erase(0, 1);
      if (trim(code).empty()) return;
      blocks_.push_back(markdown_ ? "```\n" + code + "\n```" : code);
      return;
    }
    if (tag == Tag::blockquote) {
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
        if (c == '\n') quoted += "> ";
      }
      blocks_.push_back(std::move(quoted));
      return;
    }
    if (tag == Tag::li) {  // outside a list
      flush();
      std::string body = nested(n);
      if (!body.empty()) blocks_.push_back("- " + body);
      return;
    }
    if (markdown_ && (tag == Tag::strong || tag == Tag::b)) return wrap(n, "**");
    if (markdown_ && (tag == Tag::em || tag == Tag::i)) return wrap(n, "*");
    if (markdown_ && tag == Tag::code) return wrap(n, "`");
    if (tag == Tag::a && links_ && markdown_) {
      const std::string_view* href = page_.attribute(it, "href");
      std::string in = inner(n);
      std::string_view t = trim(in);
      if (href && !href->empty() && !t.empty()) {
        para_ += "[";
        para_ += t;
        para_ += "](";
        para_ += *href;
        para_ += ")";
      } else {
        text(in);
      }
      return;
    }
    const bool block = in(kBlocks, it);
    if (block) flush();
    for (std::uint32_t c : Children(page_, n)) walk(c);
    if (block) flush();
  }

  const Page& page_;
  bool markdown_;
  bool links_;
  std::string para_;
  std::vector<std::string> blocks_;
};

// ---- The main-text extractor ----

const TagSet kNoise = tags({Tag::script, Tag::style, Tag::noscript, Tag::iframe, Tag::template_, Tag::form,
                            Tag::nav, Tag::aside});

// Class or id words that mark page furniture rather than the text.
constexpr std::array<std::string_view, 20> kFurnitureParts = {
    "sidebar", "widget", "advert", "banner",   "cookie",    "social",  "share",
    "related", "breadcrumb", "comment", "footer", "newsletter", "promo", "popup",
    "modal",   "subscribe",  "navbar",  "masthead", "sponsor", "toolbar"};
constexpr std::array<std::string_view, 5> kFurnitureWords = {"ad", "ads", "nav", "menu", "skip"};

bool is_furniture_word(std::string_view word) {
  std::string w(word);
  std::transform(w.begin(), w.end(), w.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(kFurnitureWords.begin(), kFurnitureWords.end(), w) != kFurnitureWords.end()) return true;
  return std::any_of(kFurnitureParts.begin(), kFurnitureParts.end(),
                     [&](std::string_view p) { return w.find(p) != std::string::npos; });
}

bool words_match(const std::string_view* value) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t\r\n\f");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \t\r\n\f"), rest.size());
    if (is_furniture_word(rest.substr(0, end))) return true;
    rest.remove_prefix(end);
  }
  return false;
}

bool is_noise(const Page& page, const Item& n, bool in_article) {
  if (in(kNoise, n)) return true;
  if ((n.tag == Tag::header || n.tag == Tag::footer) && !in_article) return true;
  if (n.tag == Tag::body || n.tag == Tag::html || n.tag == Tag::article || n.tag == Tag::main) return false;
  if (n.attribute_count == 0) return false;
  if (page.attribute(n, "hidden")) return true;
  if (const std::string_view* h = page.attribute(n, "aria-hidden"); h && *h == "true") return true;
  if (const std::string_view* role = page.attribute(n, "role")) {
    if (*role == "navigation" || *role == "banner" || *role == "contentinfo" ||
        *role == "complementary" || *role == "dialog")
      return true;
  }
  return words_match(page.attribute(n, "class")) || words_match(page.attribute(n, "id"));
}

// Cuts page furniture away, in document order: an element inside an article keeps its header
// and footer.
void strip_noise(Page& page) {
  std::vector<std::uint32_t> article_ends;  // ends of the open articles
  for (std::uint32_t i = 0; i < page.items.size();) {
    while (!article_ends.empty() && article_ends.back() <= i) article_ends.pop_back();
    Item& it = page.items[i];
    if (it.kind != Item::Element) {
      ++i;
      continue;
    }
    if (is_noise(page, it, !article_ends.empty())) {
      it.removed = true;
      i = it.end;
      continue;
    }
    if (it.tag == Tag::article) article_ends.push_back(it.end);
    ++i;
  }
}

// Characters of text below `n` outside links.
std::size_t plain_length(const Page& page, std::uint32_t n) {
  std::size_t total = 0;
  page.visit(n, [&](std::uint32_t i) {
    const Item& it = page.items[i];
    if (it.kind == Item::Element && it.tag == Tag::a) return Page::kSkip;
    if (it.kind == Item::Text) total += trim(it.name).size();
    return Page::kInto;
  });
  return total;
}

const TagSet kTextBlocks = tags({Tag::p, Tag::pre, Tag::blockquote, Tag::table, Tag::ul, Tag::ol, Tag::h1,
                                 Tag::h2, Tag::h3, Tag::h4, Tag::h5, Tag::h6, Tag::dl});
const TagSet kContainers = tags({Tag::div, Tag::section, Tag::td, Tag::body, Tag::article, Tag::main});

// How much running text an element holds directly: its paragraphs, lists and tables.
std::size_t score(const Page& page, std::uint32_t n) {
  std::size_t s = 0;
  for (std::uint32_t c : Children(page, n)) {
    const Item& it = page.items[c];
    if (it.kind == Item::Text) {
      s += trim(it.name).size();
    } else if (in(kTextBlocks, it)) {
      s += plain_length(page, c);
    }
  }
  return s;
}

// The element below `from` (itself included) whose own running text is the most, the first
// of equals.
std::uint32_t best_container(const Page& page, std::uint32_t from, std::size_t& best_score) {
  std::uint32_t best = kNoItem;
  page.visit(from, [&](std::uint32_t i) {
    if (page.items[i].kind == Item::Element && in(kContainers, page.items[i])) {
      const std::size_t s = score(page, i);
      if (s > best_score) best = i, best_score = s;
    }
    return Page::kInto;
  });
  return best;
}

std::string main_text(Page& page, bool markdown) {
  strip_noise(page);
  std::uint32_t body = page.find_first(0, [](const Item& n) { return n.tag == Tag::body; });
  if (body == kNoItem) body = 0;
  std::uint32_t chosen = page.find_first(body, [&](const Item& n) {
    if (n.tag == Tag::article || n.tag == Tag::main) return true;
    const std::string_view* role = page.attribute(n, "role");
    return role && *role == "main";
  });
  if (chosen == kNoItem || plain_length(page, chosen) < 200) {
    std::size_t best_score = 0;
    const std::uint32_t best = best_container(page, body, best_score);
    if (best != kNoItem && (chosen == kNoItem || best_score > plain_length(page, chosen))) chosen = best;
  }
  if (chosen == kNoItem) chosen = body;
  return Writer(page, markdown, false).render(chosen);
}

// ---- The fallback extraction ----

const TagSet kFallbackRemoved = tags({Tag::script, Tag::style, Tag::nav, Tag::footer, Tag::header, Tag::aside,
                                      Tag::iframe, Tag::noscript});
constexpr std::array<std::string_view, 11> kBoilerplateClass = {
    "sidebar", "widget",       "ad-",     "advertisement", "banner", "cookie",
    "social-share", "social_share", "related-", "breadcrumb", "comment"};
constexpr std::array<std::string_view, 6> kBoilerplateId = {
    "sidebar", "comments", "cookie", "ad-", "advertisement", "social"};

template <std::size_t N>
bool attribute_holds(const Page& page, const Item& n, std::string_view name,
                     const std::array<std::string_view, N>& parts) {
  const std::string_view* v = page.attribute(n, name);
  return v && std::any_of(parts.begin(), parts.end(),
                          [&](std::string_view p) { return v->find(p) != std::string_view::npos; });
}

// Removes every element (with what it holds) for which `pred` holds, in document order.
template <class Pred>
void remove_where(Page& page, const Pred& pred) {
  page.visit(0, [&](std::uint32_t i) {
    Item& it = page.items[i];
    if (it.kind != Item::Element || !pred(it)) return Page::kInto;
    it.removed = true;
    return Page::kSkip;
  });
}

void text_pieces(const Page& page, std::uint32_t n, std::string& out) {
  page.visit(n, [&](std::uint32_t i) {
    std::string_view t = page.items[i].kind == Item::Text ? trim(page.items[i].name) : std::string_view();
    if (!t.empty()) {
      if (!out.empty()) out += '\n';
      out += t;
    }
    return Page::kInto;
  });
}

std::string fallback_extract(Page& page, bool markdown) {
  for (Item& it : page.items) it.removed = false;
  remove_where(page, [](const Item& n) { return in(kFallbackRemoved, n); });
  remove_where(page, [&](const Item& n) {
    return attribute_holds(page, n, "class", kBoilerplateClass) || attribute_holds(page, n, "id", kBoilerplateId);
  });
  std::uint32_t part = page.find_first(0, [](const Item& n) { return n.tag == Tag::main; });
  if (part == kNoItem) part = page.find_first(0, [](const Item& n) { return n.tag == Tag::article; });
  if (part == kNoItem) part = page.find_first(0, [&](const Item& n) {
    const std::string_view* role = page.attribute(n, "role");
    return role && *role == "main";
  });
  if (part == kNoItem) part = page.find_first(0, [](const Item& n) { return n.tag == Tag::body; });
  if (part == kNoItem) part = 0;
  if (!markdown) {
    std::string out;
    text_pieces(page, part, out);
    return clean_text(out);
  }
  std::string md = Writer(page, true, true).render(part);
  std::string out;
  for (std::size_t i = 0; i < md.size();) {
    std::size_t j = i;
    while (j < md.size() && (md[j] == ' ' || md[j] == '\t')) ++j;
    if (j - i >= 4) {
      out += "  ";
    } else {
      out.append(md, i, std::max<std::size_t>(j - i, 1));
    }
    i = std::max(j, i + 1);
  }
  return clean_text(out);
}

// The body's text pieces, trimmed and joined without a separator: its length, counted up to
// `enough` characters.
std::size_t body_text_length(const Page& page, std::size_t enough) {
  const std::uint32_t body = page.find_first(0, [](const Item& n) { return n.tag == Tag::body; });
  if (body == kNoItem) return 0;
  std::size_t total = 0;
  for (std::uint32_t i = body; i < page.items[body].end && total < enough; ++i) {
    if (page.items[i].kind == Item::Text) total += utils::utf8_length(trim(page.items[i].name));
  }
  return total;
}

// True when `s` holds fewer than `n` characters.
bool shorter_than(std::string_view s, std::size_t n) {
  return s.size() < n || utils::utf8_length(utils::utf8_prefix(s, n)) < n;
}

std::string title_of(const Page& page) {
  const std::uint32_t t = page.find_first(0, [](const Item& n) { return n.tag == Tag::title; });
  return t == kNoItem ? std::string() : std::string(trim(page.text_content(t)));
}

std::string cut(std::string s, std::size_t limit) {
  s.resize(utils::utf8_prefix(s, limit).size());
  return s;
}

}  // namespace

std::string clean_text(std::string_view text) {
  std::string out;
  if (text.find("\n\n\n") == std::string_view::npos) {
    out = text;
  } else {
    out.reserve(text.size());
    std::size_t run = 0;
    for (char c : text) {
      if (c == '\n') {
        if (++run <= 2) out += c;
        continue;
      }
      run = 0;
      out += c;
    }
  }
  const std::string_view kept = trim(out);
  if (kept.empty()) return {};
  out.resize(static_cast<std::size_t>(kept.data() + kept.size() - out.data()));
  out.erase(0, static_cast<std::size_t>(kept.data() - out.data()));
  return out;
}

std::string page_title(std::string_view html) { return title_of(html::parse_page(html)); }

ExtractedContent extract_content(std::string_view page, std::string_view /*url*/,
                                 std::string_view format, std::size_t limit) {
  constexpr std::size_t kBodyEnough = 501;
  const bool markdown = format == "markdown";
  ExtractedContent result;
  std::string text;
  std::size_t body_length = 0;
  Page parsed;
  try {
    parsed = html::parse_page(page);
    result.title = title_of(parsed);
    body_length = body_text_length(parsed, kBodyEnough);
    text = main_text(parsed, markdown);
  } catch (const std::exception&) {
    text.clear();  // an extractor failure counts as no text
  }
  if (shorter_than(trim(text), 100) && body_length > 500) {
    result.content = cut(fallback_extract(parsed, markdown), limit);
    return result;
  }
  result.content = cut(clean_text(text), limit);
  return result;
}

}  // namespace vexo::tools::web
