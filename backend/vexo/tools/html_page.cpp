#include "vexo/tools/html_page.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>

#include "text/text.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools::html {

namespace {

constexpr std::size_t kTagCount = static_cast<std::size_t>(Tag::count);

constexpr std::array<std::string_view, kTagCount> kTagNames = {
    "",
#define HALVO_HTML_TAG(id, name) name,
#include "vexo/tools/html_tags.inc"
#undef HALVO_HTML_TAG
};

Tag tag_of(std::string_view lower_name) {
  const auto first = kTagNames.begin() + 1;
  const auto it = std::lower_bound(first, kTagNames.end(), lower_name);
  if (it == kTagNames.end() || *it != lower_name) return Tag::other;
  return static_cast<Tag>(it - kTagNames.begin());
}

// libxml2's structure rules, read from its own tables once: which open element a start tag
// closes, and which elements are empty.
struct Rules {
  std::array<std::bitset<kTagCount>, kTagCount> closes;  // closes[new][open]
  std::bitset<kTagCount> empty;

  Rules() {
    xmlInitParser();
    std::array<std::string, kTagCount> names;
    for (std::size_t i = 1; i < kTagCount; ++i) names[i] = std::string(kTagNames[i]);
    for (std::size_t n = 1; n < kTagCount; ++n) {
      xmlNode probe{};
      probe.type = XML_ELEMENT_NODE;
      probe.name = reinterpret_cast<const xmlChar*>(names[n].c_str());
      for (std::size_t o = 1; o < kTagCount; ++o) {
        if (n != o && htmlAutoCloseTag(nullptr, reinterpret_cast<const xmlChar*>(names[o].c_str()), &probe))
          closes[n][o] = true;
      }
      if (const htmlElemDesc* d = htmlTagLookup(reinterpret_cast<const xmlChar*>(names[n].c_str())))
        empty[n] = d->empty != 0;
    }
    // The tags that close an open element of their own name (libxml2's lookup above never
    // answers for a pair of equal names).
    for (Tag t : {Tag::a, Tag::colgroup, Tag::form, Tag::li, Tag::option, Tag::p, Tag::tbody, Tag::td,
                  Tag::th, Tag::tr})
      closes[static_cast<std::size_t>(t)][static_cast<std::size_t>(t)] = true;
  }
};

const Rules& rules() {
  static const Rules r;
  return r;
}

// An end tag closes the open elements above its own only while none of them ranks higher.
int end_priority(Tag t) {
  switch (t) {
    case Tag::div: return 150;
    case Tag::td:
    case Tag::th: return 160;
    case Tag::tr: return 170;
    case Tag::thead:
    case Tag::tbody:
    case Tag::tfoot: return 180;
    case Tag::table: return 190;
    case Tag::head:
    case Tag::body: return 200;
    case Tag::html: return 220;
    default: return 100;
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_html_name_char(char c) {
  return is_letter(c) || is_digit(c) || c == ':' || c == '-' || c == '_' || c == '.';
}
bool is_name_start(char c) {
  return is_letter(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || is_digit(c) || c == '.' || c == '-'; }

// A character the parser keeps (XML's Char production).
bool is_char(unsigned c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

void append_utf8(std::string& out, unsigned c) {
  const char32_t cp = c;
  out += utils::utf8_encode(std::u32string_view(&cp, 1));
}

// True when a text run holds a character that the parser drops (controls, U+FFFE, U+FFFF).
bool has_dropped_chars(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
      return true;
  }
  return false;
}

void append_kept(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
      i += 2;
      continue;
    }
    out += s[i];
  }
}

bool iequals_prefix(std::string_view s, std::size_t at, std::string_view lower) {
  if (s.size() - at < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = s[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

class Builder {
 public:
  Builder(Page& page, std::string_view s) : p_(page), s_(s) {
    // Every item but a few implied elements starts at a '<' or follows one.
    p_.items.reserve(2 * static_cast<std::size_t>(std::count(s.begin(), s.end(), '<')) + 16);
    p_.items.emplace_back();  // the document
    p_.items[0].kind = Item::Other;
  }

  void run() {
    const Rules& r = rules();
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    bool prologue = true;  // blanks, comments, processing instructions and one document type
    bool after_doctype = false;
    while (pos_ < s_.size() && !halted_) {
      const char c = s_[pos_];
      // A document type amid the content is read at once by the next construct's test, which
      // takes "</" for text.
      const bool straight = after_doctype;
      after_doctype = false;
      if (prologue) {
        if (is_blank(c)) {
          ++pos_;
          continue;
        }
        if (c == '<' && at(1) == '!' && iequals_prefix(s_, pos_ + 2, "doctype") && !doctype_seen_) {
          skip_past('>');
          doctype_seen_ = true;
          continue;
        }
        if (!(c == '<' && (at(1) == '?' || (at(1) == '!' && at(2) == '-' && at(3) == '-')))) prologue = false;
      }
      if (c == '<' && at(1) == '/' && !straight) {
        end_tag();
        continue;
      }
      if (!open_.empty() && (open_.back().tag == Tag::script || open_.back().tag == Tag::style)) {
        // Inside a script or style sheet only a start tag that closes it counts (as in libxml2).
        if (c == '<' && is_letter(at(1))) {
          const Tag t = tag_of(peek_name(pos_ + 1));
          if (t != Tag::other && r.closes[idx(t)][idx(open_.back().tag)]) {
            auto_close(t);
            continue;
          }
        }
        raw_text();
        continue;
      }
      if (c == '<') {
        if (at(1) == '!' && iequals_prefix(s_, pos_ + 2, "doctype") && !straight) {
          skip_past('>');
          doctype_seen_ = true;
          after_doctype = true;
        } else if (at(1) == '!' && at(2) == '-' && at(3) == '-') {
          comment();
        } else if (at(1) == '?') {
          processing_instruction();
        } else if (is_letter(at(1))) {
          start_tag();
        } else {
          ++pos_;
          characters("<", false);
        }
      } else if (c == '&') {
        reference();
      } else {
        char_data();
      }
    }
    while (!open_.empty()) pop();
    p_.items[0].end = static_cast<std::uint32_t>(p_.items.size());
    if (root_reopened_) p_.items[first_root_].end = p_.items[0].end;
  }

 private:
  struct Open {
    std::uint32_t item;  // kNoItem when deeper than the table keeps
    Tag tag;
    std::string_view name;
  };

  static std::size_t idx(Tag t) { return static_cast<std::size_t>(t); }
  char at(std::size_t ahead) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  char cur() const { return at(0); }

  void skip_past(char c) {
    const auto f = s_.find(c, pos_);
    pos_ = f == std::string_view::npos ? s_.size() : f + 1;
  }
  void skip_blanks() {
    while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
  }

  std::string peek_name(std::size_t from) const {
    std::string name;
    for (std::size_t i = from; i < s_.size() && name.size() < 100 && is_html_name_char(s_[i]); ++i)
      name += static_cast<char>(s_[i] >= 'A' && s_[i] <= 'Z' ? s_[i] + 32 : s_[i]);
    return name;
  }

  // An HTML name at the position, lower case; empty when there is none.
  std::string_view html_name() {
    const char first = cur();
    if (!is_letter(first) && first != '_' && first != ':' && first != '.') return {};
    const std::size_t start = pos_;
    bool upper = false;
    while (pos_ < s_.size() && pos_ - start < 100 && is_html_name_char(s_[pos_])) {
      upper = upper || (s_[pos_] >= 'A' && s_[pos_] <= 'Z');
      ++pos_;
    }
    std::string_view name = s_.substr(start, pos_ - start);
    if (!upper) return name;
    std::string lower(name);
    for (char& ch : lower) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    const Tag t = tag_of(lower);
    if (t != Tag::other) return kTagNames[idx(t)];
    return p_.decoded_.emplace_back(std::move(lower));
  }

  // ---- the table ----

  std::uint32_t add(Item::Kind kind, std::string_view name) {
    if (open_.empty() && kind != Item::Element) {
      if (!doc_child_seen_) doc_child_seen_ = true;  // the page starts with a comment
      return kNoItem;
    }
    std::uint32_t parent = open_.empty() ? 0 : open_.back().item;
    bool first_root = false;
    if (open_.empty()) {
      // An element after the root has closed: libxml2 puts it in the first root element, or
      // beside it once the page has had a document type (or began with a comment).
      if (!doc_child_seen_) first_root = true;
      else if (first_root_ != kNoItem && !doctype_seen_) parent = first_root_, root_reopened_ = true;
      doc_child_seen_ = true;
    }
    if (parent == kNoItem || open_.size() >= kKeptDepth) return kNoItem;
    const auto index = static_cast<std::uint32_t>(p_.items.size());
    Item& it = p_.items.emplace_back();
    it.kind = kind;
    it.name = name;
    it.parent = parent;
    it.end = index + 1;
    Item& par = p_.items[parent];
    if (par.last_child == kNoItem) {
      par.first_child = index;
    } else {
      p_.items[par.last_child].next = index;
    }
    par.last_child = index;
    owned_back_ = nullptr;
    if (first_root) first_root_ = index;
    return index;
  }

  // Text for the open element, joined to the text just before it.
  void characters(std::string_view piece, bool in_source) {
    if (open_.empty() || piece.empty()) return;
    const std::uint32_t parent = open_.back().item;
    if (parent == kNoItem || open_.size() >= kKeptDepth) return;
    Item& last = p_.items.back();
    if (p_.items.size() > 1 && last.kind == Item::Text && last.parent == parent &&
        p_.items[parent].last_child == p_.items.size() - 1) {
      if (!owned_back_ && in_source && last.name.data() + last.name.size() == piece.data()) {
        last.name = std::string_view(last.name.data(), last.name.size() + piece.size());
        return;
      }
      if (!owned_back_) owned_back_ = &p_.decoded_.emplace_back(last.name);
      owned_back_->append(piece);
      last.name = *owned_back_;
      return;
    }
    if (in_source) {
      add(Item::Text, piece);
    } else {
      const std::uint32_t i = add(Item::Text, {});
      if (i == kNoItem) return;
      owned_back_ = &p_.decoded_.emplace_back(piece);
      p_.items[i].name = *owned_back_;
    }
  }

  void push(Tag tag, std::string_view name, std::vector<Attribute>& attributes) {
    if (open_.size() > kHaltDepth) {
      halted_ = true;  // as libxml2 does on nesting this deep
      return;
    }
    if (tag == Tag::head && html_state_ < 3) html_state_ = 3;
    if (tag == Tag::body && html_state_ < 10) html_state_ = 10;
    const std::uint32_t i = add(Item::Element, name);
    if (i != kNoItem) {
      p_.items[i].tag = tag;
      p_.items[i].attributes = static_cast<std::uint32_t>(p_.attributes.size());
      p_.items[i].attribute_count = static_cast<std::uint32_t>(attributes.size());
      p_.attributes.insert(p_.attributes.end(), attributes.begin(), attributes.end());
    }
    open_.push_back({i, tag, name});
  }

  void push(Tag tag) {
    std::vector<Attribute> none;
    push(tag, kTagNames[idx(tag)], none);
  }

  void pop() {
    if (open_.back().item != kNoItem)
      p_.items[open_.back().item].end = static_cast<std::uint32_t>(p_.items.size());
    open_.pop_back();
    owned_back_ = nullptr;
  }

  bool open_has(Tag t) const {
    return std::any_of(open_.begin(), open_.end(), [t](const Open& o) { return o.tag == t; });
  }

  // ---- libxml2's structure rules ----

  void auto_close(Tag incoming) {
    const Rules& r = rules();
    if (incoming == Tag::other) return;
    while (!open_.empty() && open_.back().tag != Tag::other &&
           r.closes[idx(incoming)][idx(open_.back().tag)])
      pop();
  }

  void check_implied(Tag incoming) {
    if (incoming == Tag::html) return;
    if (open_.empty()) push(Tag::html);
    if (incoming == Tag::body || incoming == Tag::head) return;
    if (open_.size() <= 1 && (incoming == Tag::script || incoming == Tag::style || incoming == Tag::meta ||
                              incoming == Tag::link || incoming == Tag::title || incoming == Tag::base)) {
      if (html_state_ >= 3) return;
      push(Tag::head);
    } else if (incoming != Tag::noframes && incoming != Tag::frame && incoming != Tag::frameset) {
      if (html_state_ >= 10) return;
      if (open_has(Tag::body) || open_has(Tag::head)) return;
      push(Tag::body);
    }
  }

  // Text where no element may hold it opens a paragraph (and the body) first.
  void check_paragraph() {
    if (!open_.empty() && open_.back().tag != Tag::html && open_.back().tag != Tag::head) return;
    auto_close(Tag::p);
    check_implied(Tag::p);
    push(Tag::p);
  }

  // ---- the scanner ----

  void char_data() {
    const std::size_t start = pos_;
    bool suspect = false;  // a control character or U+FFFE/U+FFFF may be in the run
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '<' || c == '&') break;
      suspect = suspect || c < 0x20 || c == 0xEF;
      ++pos_;
    }
    std::string_view run = s_.substr(start, pos_ - start);
    std::string kept;
    const bool dropped = suspect && has_dropped_chars(run);
    if (dropped) {
      append_kept(kept, run);
      if (kept.empty()) return;
      run = kept;
    }
    const bool blank = std::all_of(run.begin(), run.end(), is_blank);
    const char next = cur();
    if (!(blank && (next == '\0' || next == '<'))) check_paragraph();
    characters(run, !dropped);
  }

  // A character reference: its code point, or 0 for none; the position moves past it.
  unsigned char_ref() {
    unsigned val = 0;
    const bool hex = at(2) == 'x' || at(2) == 'X';
    pos_ += hex ? 3 : 2;
    while (pos_ < s_.size() && s_[pos_] != ';') {
      const char c = s_[pos_];
      unsigned d;
      if (is_digit(c)) {
        d = static_cast<unsigned>(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (hex && c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        break;
      }
      if (val < 0x110000) val = val * (hex ? 16 : 10) + d;
      ++pos_;
    }
    if (cur() == ';') ++pos_;
    return is_char(val) ? val : 0;
  }

  // A named reference: appends what it stands for (or its own text when it names nothing).
  void entity_ref(std::string& out) {
    ++pos_;  // '&'
    if (!is_name_start(cur())) {
      out += '&';
      return;
    }
    const std::size_t start = pos_;
    while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
    const std::string name(s_.substr(start, pos_ - start));
    if (cur() == ';') {
      if (const htmlEntityDesc* e = htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()))) {
        if (e->value > 0) {
          ++pos_;
          append_utf8(out, e->value);
          return;
        }
      }
    }
    out += '&';
    out += name;
  }

  void reference() {
    std::string out;
    if (at(1) == '#') {
      const unsigned c = char_ref();
      if (c == 0) return;
      append_utf8(out, c);
    } else {
      entity_ref(out);
    }
    check_paragraph();
    characters(out, false);
  }

  void raw_text() {
    const std::string_view name = open_.back().name;
    std::size_t f = pos_;
    while (true) {
      f = s_.find("</", f);
      if (f == std::string_view::npos) {
        f = s_.size();
        break;
      }
      if (iequals_prefix(s_, f + 2, name)) break;
      ++f;
    }
    std::string_view run = s_.substr(pos_, f - pos_);
    pos_ = f;
    if (has_dropped_chars(run)) {
      std::string kept;
      append_kept(kept, run);
      characters(kept, false);
    } else {
      characters(run, true);
    }
  }

  void comment() {
    const auto f = s_.find("-->", pos_ + 4);
    if (f == std::string_view::npos) {
      pos_ = s_.size();  // not closed: the rest is the comment, and no node
      return;
    }
    pos_ = f + 3;
    add(Item::Other, {});
  }

  void processing_instruction() {
    pos_ += 2;
    if (!is_name_start(cur())) return;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
    const auto f = s_.find('>', pos_);
    if (f == std::string_view::npos) {
      pos_ = start;  // never ends: read on as text
      return;
    }
    pos_ = f + 1;
    add(Item::Other, {});
  }

  void end_tag() {
    pos_ += 2;
    const std::string_view name = html_name();
    if (name.empty()) return;
    skip_blanks();
    if (cur() != '>') {
      const auto f = s_.find('>', pos_);
      pos_ = f == std::string_view::npos ? s_.size() : f;
    }
    if (cur() == '>') ++pos_;
    const Tag tag = tag_of(name);
    if (misplaced_ > 0 && (tag == Tag::html || tag == Tag::body || tag == Tag::head)) {
      --misplaced_;
      return;
    }
    auto same = [&](const Open& o) { return tag == Tag::other ? o.tag == Tag::other && o.name == name : o.tag == tag; };
    std::size_t i = open_.size();
    while (i > 0 && !same(open_[i - 1])) --i;
    if (i == 0) return;  // not open: ignored
    const int priority = end_priority(tag);
    for (std::size_t j = open_.size(); j > i; --j) {
      if (end_priority(open_[j - 1].tag) > priority) return;
    }
    while (open_.size() >= i) pop();
  }

  void attribute_value(std::string_view& value, char stop) {
    const std::size_t start = pos_;
    std::string* decoded = nullptr;
    bool cut = false;  // a NUL character reference ends what the value keeps
    std::size_t kept_from = start;
    while (pos_ < s_.size() && s_[pos_] != stop) {
      const char c = s_[pos_];
      if (stop == '\0' && (c == '>' || is_blank(c))) break;
      if (c != '&') {
        ++pos_;
        continue;
      }
      if (!decoded) decoded = &p_.decoded_.emplace_back();
      if (!cut) decoded->append(s_.substr(kept_from, pos_ - kept_from));
      std::string piece;
      if (at(1) == '#') {
        const unsigned ch = char_ref();
        if (ch == 0) cut = true;
        else append_utf8(piece, ch);
      } else {
        entity_ref(piece);
      }
      if (!cut) decoded->append(piece);
      kept_from = pos_;
    }
    if (!decoded) {
      value = s_.substr(start, pos_ - start);
      return;
    }
    if (!cut) decoded->append(s_.substr(kept_from, pos_ - kept_from));
    value = *decoded;
  }

  void start_tag() {
    ++pos_;  // '<'
    const std::string_view name = html_name();
    const Tag tag = tag_of(name);
    auto_close(tag);
    check_implied(tag);
    bool discard = false;
    if (tag == Tag::html && !open_.empty()) discard = true;
    if (tag == Tag::head && open_.size() != 1) discard = true;
    if (tag == Tag::body && open_has(Tag::body)) discard = true;
    if (discard) ++misplaced_;

    attributes_.clear();
    skip_blanks();
    while (pos_ < s_.size() && cur() != '>' && !(cur() == '/' && at(1) == '>')) {
      const std::string_view attribute = html_name();
      if (attribute.empty()) {
        while (pos_ < s_.size() && !is_blank(cur()) && cur() != '>' && !(cur() == '/' && at(1) == '>')) ++pos_;
        skip_blanks();
        continue;
      }
      skip_blanks();
      std::string_view value;
      if (cur() == '=') {
        ++pos_;
        skip_blanks();
        const char q = cur();
        if (q == '"' || q == '\'') {
          ++pos_;
          attribute_value(value, q);
          if (cur() == q) ++pos_;
        } else {
          attribute_value(value, '\0');
        }
      }
      const bool seen = std::any_of(attributes_.begin(), attributes_.end(),
                                    [&](const Attribute& a) { return a.name == attribute; });
      if (!seen) attributes_.push_back({attribute, value});
      skip_blanks();
    }
    if (!discard) push(tag, name, attributes_);
    if (halted_ || open_.empty()) {
      if (cur() == '>') ++pos_;
      return;
    }
    // What follows applies to the open element, which is the discarded tag's parent when the
    // tag was discarded (as in libxml2).
    if (cur() == '/' && at(1) == '>') {
      pos_ += 2;
      pop();
      return;
    }
    if (cur() != '>') {
      pop();  // the page ended inside the tag
      return;
    }
    ++pos_;
    const Tag open = open_.back().tag;
    if (open != Tag::other && rules().empty[idx(open)] && !discard) pop();
  }

  static constexpr std::size_t kKeptDepth = 256;  // items deeper than this are not kept
  static constexpr std::size_t kHaltDepth = 256;  // reading stops at an element deeper than this

  Page& p_;
  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<Open> open_;
  std::vector<Attribute> attributes_;
  std::string* owned_back_ = nullptr;  // the decoded text of the last item, when it has one
  int html_state_ = 0;                 // 3 once a head was opened, 10 once a body was
  int misplaced_ = 0;                  // ignored html, head and body start tags
  bool halted_ = false;
  bool doctype_seen_ = false;
  bool doc_child_seen_ = false;  // the document has a child (an element, comment or PI)
  std::uint32_t first_root_ = kNoItem;  // the document's first child, when it is an element
  bool root_reopened_ = false;          // elements went into it after it had closed
};

const std::string_view* Page::attribute(const Item& element, std::string_view name) const {
  for (std::uint32_t i = 0; i < element.attribute_count; ++i) {
    const Attribute& a = attributes[element.attributes + i];
    if (a.name == name) return &a.value;
  }
  return nullptr;
}

std::string Page::text_content(std::uint32_t index) const {
  std::string out;
  visit(index, [&](std::uint32_t i) {
    if (items[i].kind == Item::Text) out += items[i].name;
    return kInto;
  });
  return out;
}

Page parse_page(std::string_view html) {
  Page page;
  std::string_view s = html;
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && !halvo::text::valid_utf8(s)) {
    // Bytes that are not UTF-8 are read as U+FFFD.
    page.source_ = std::make_unique<std::string>(halvo::text::repair_utf8(s));
    s = *page.source_;
  }
  Builder(page, s).run();
  return page;
}

}  // namespace vexo::tools::html
