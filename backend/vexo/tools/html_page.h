// A web page read into one flat table for the main-text extraction: our own scanner over the
// bytes, with libxml2's HTML rules for the structure (implied html/head/body and paragraphs,
// the end tags a start tag implies, empty elements, end-tag priorities), so that the table holds
// the elements and texts libxml2's HTML parser would build, without a tree of its own: names,
// attribute values and texts are views of the page (a piece of text that held a character
// reference is kept decoded beside it). Extraction reads a 30 KB page in a few hundred
// microseconds this way, where building libxml2's tree costs more than the whole extraction.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::tools::html {

// The elements the extraction and the structure rules tell apart; every other name is `other`.
enum class Tag : std::uint8_t {
  other,
#define HALVO_HTML_TAG(id, name) id,
#include "vexo/tools/html_tags.inc"
#undef HALVO_HTML_TAG
  count
};

inline constexpr std::uint32_t kNoItem = UINT32_MAX;

struct Item {
  enum Kind : std::uint8_t { Element, Text, Other };  // Other: comments, processing instructions
  std::string_view name;  // elements: the lower-case name; texts: the decoded text
  Kind kind = Element;
  Tag tag = Tag::other;
  bool removed = false;  // cut away by the caller, with what it holds
  std::uint32_t parent = kNoItem;
  std::uint32_t first_child = kNoItem;
  std::uint32_t last_child = kNoItem;
  std::uint32_t next = kNoItem;
  std::uint32_t end = 0;  // one past the last item below it (items are in document order)
  std::uint32_t attributes = 0;  // first of `attribute_count` entries of Page::attributes
  std::uint32_t attribute_count = 0;
};

struct Attribute {
  std::string_view name;   // lower case
  std::string_view value;  // decoded; empty for an attribute without a value
};

class Page {
 public:
  Page() = default;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  Page(Page&&) = default;
  Page& operator=(Page&&) = default;

  // items[0] is the document; when the page held anything, its first element is `html`.
  std::vector<Item> items;
  std::vector<Attribute> attributes;

  // The attribute's value, or null.
  const std::string_view* attribute(const Item& element, std::string_view name) const;
  // Calls `f(i)` for `index` and every item below it that is not removed, in document order;
  // when `f` answers false, what lies below item `i` is left out, and when it answers
  // kStop the walk ends.
  enum Visit { kSkip = 0, kInto = 1, kStop = 2 };
  template <class F>
  void visit(std::uint32_t index, const F& f) const {
    const std::uint32_t stop = items[index].end;
    for (std::uint32_t i = index; i < stop;) {
      const Item& it = items[i];
      if (it.removed) {
        i = it.end;
        continue;
      }
      const int next = f(i);
      if (next == kStop) return;
      i = next == kInto ? i + 1 : it.end;
    }
  }
  // Every text below `index` (itself included) that is not removed, joined as they stand.
  std::string text_content(std::uint32_t index) const;
  // The first element at or below `index`, in document order and not removed, for which
  // `pred(item)` holds; kNoItem when none does.
  template <class Pred>
  std::uint32_t find_first(std::uint32_t index, const Pred& pred) const {
    std::uint32_t found = kNoItem;
    visit(index, [&](std::uint32_t i) {
      if (items[i].kind != Item::Element || !pred(items[i])) return kInto;
      found = i;
      return kStop;
    });
    return found;
  }

 private:
  friend class Builder;
  friend Page parse_page(std::string_view html);
  std::unique_ptr<std::string> source_;  // the page when it had to be changed before reading
  std::deque<std::string> decoded_;      // texts and values that held character references
};

// Reads a page (UTF-8; bytes that are not are read as U+FFFD).
Page parse_page(std::string_view html);

}  // namespace vexo::tools::html
