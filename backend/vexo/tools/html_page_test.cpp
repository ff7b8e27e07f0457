#include "vexo/tools/html_page.h"

#include <gtest/gtest.h>

#include <string>

namespace vexo::tools::html {
namespace {

// The table as markup: elements with their attributes, texts in brackets.
void dump(const Page& page, std::uint32_t parent, std::string& out) {
  for (auto c = page.items[parent].first_child; c != kNoItem; c = page.items[c].next) {
    const Item& it = page.items[c];
    if (it.kind == Item::Other) continue;
    if (it.kind == Item::Text) {
      out += "[" + std::string(it.name) + "]";
      continue;
    }
    out += "<" + std::string(it.name);
    for (std::uint32_t a = 0; a < it.attribute_count; ++a) {
      const Attribute& at = page.attributes[it.attributes + a];
      out += " " + std::string(at.name) + "=" + std::string(at.value);
    }
    out += ">";
    dump(page, c, out);
    out += "</" + std::string(it.name) + ">";
    EXPECT_EQ(it.end, page.items[c].last_child == kNoItem ? c + 1 : page.items[page.items[c].last_child].end);
  }
}

std::string tree(std::string_view html) {
  const Page page = parse_page(html);
  std::string out;
  dump(page, 0, out);
  return out;
}

// The trees libxml2's HTML parser builds for the same markup.
TEST(HtmlPage, BuildsTheElementsAndTextsLibxml2Builds) {
  struct Case {
    const char* html;
    const char* tree;
  };
  const Case cases[] = {
      // Implied html, head, body and paragraphs; leading blanks dropped.
      {" a <b>x</b>", "<html><body><p>[a ]<b>[x]</b></p></body></html>"},
      {"<title>t</title>  <div>x</div>", "<html><head><title>[t]</title>[  ]</head><body><div>[x]</div></body></html>"},
      {"<html>x<body>y</body></html>", "<html><body><p>[x]</p>[y]</body></html>"},
      // Start tags that close the open element, end tags that close what they hold (within
      // their priority), end tags of nothing open ignored, and texts joined across them.
      {"<ul><li>a<li>b</ul><table><tr><td>1<td>2<tr><td>3</table>",
       "<html><body><ul><li>[a]</li><li>[b]</li></ul><table><tr><td>[1]</td><td>[2]</td></tr><tr><td>[3]</td></tr></table></body></html>"},
      {"<p>a<div>b</div><p>c<section>d</section>", "<html><body><p>[a]</p><div>[b]</div><p>[c]<section>[d]</section></p></body></html>"},
      {"<div><span></div>q<td>x</span>y", "<html><body><div><span></span></div>[q]<td>[xy]</td></body></html>"},
      {"<h1>a<h2>b</h2><a href=x><a href=y>z</a>", "<html><body><h1>[a]<h2>[b]</h2><a href=x></a><a href=y>[z]</a></h1></body></html>"},
      // Empty elements, the XML way of closing, misplaced html and body tags.
      {"<p>a<br/ >b<img/src=x>c<source>d<div/>e<body class=x>f",
       "<html><body><p>[a]<br></br>[b]<img></img>[c]<source>[d]<div></div>[ef]</source></p></body></html>"},
      // Scripts read raw up to their end tag; comments split texts.
      {"<div>a<!-- c -->b</div><script>x</div>y</scriptx>z</script>",
       "<html><body><div>[a][b]</div><script>[x</div>yz]</script></body></html>"},
      // References in texts and attribute values; names and attributes in lower case; the
      // first of two attributes of one name kept; bogus ones skipped.
      {"<P CLASS=A id=\"b&amp;c\" hidden x=1 x=2 @y=3 t='q>w'>x &amp; y &foo; &copy z &#65;&#0;&#x42 q</P>",
       "<html><body><p class=A id=b&c hidden= x=1 t=q>w>[x & y &foo; &copy z AB q]</p></body></html>"},
      {"a < b </ x> c\x01", "<html><body><p>[a < b  x> c]</p></body></html>"},
      // After the root closed, elements go into it; before a document type, beside it.
      {"<html><body><p>a</p></body></html>\n<p>b</p>", "<html><body><p>[a]</p></body><html><p>[b]</p></html></html>"},
      {"<!DOCTYPE html><html><body></body></html><p>b</p>", "<html><body></body></html><html><p>[b]</p></html>"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree(c.html), c.tree) << c.html;
  // A byte that is not UTF-8 reads as U+FFFD, the rest of the page as it is.
  EXPECT_EQ(tree("caf\xC3\xA9 \xFF"), "<html><body><p>[caf\xC3\xA9 \xEF\xBF\xBD]</p></body></html>");
}

TEST(HtmlPage, StopsReadingAtLibxml2sNestingLimit) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<div>";
  deep += "end";
  const std::string t = tree(deep);
  EXPECT_EQ(t.find("[end]"), std::string::npos);
  std::size_t divs = 0;
  for (auto at = t.find("<div>"); at != std::string::npos; at = t.find("<div>", at + 1)) ++divs;
  EXPECT_EQ(divs, 254u) << "the table keeps 256 levels";
}

}  // namespace
}  // namespace vexo::tools::html
