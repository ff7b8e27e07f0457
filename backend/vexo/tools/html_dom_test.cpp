// html::parse builds its tree from the parser's events; these tests hold it to the tree libxml2's
// own builder makes of the same bytes (read back with the same depth bound), for pages that
// exercise where its rules put things: implied and misplaced elements, content after the end of
// the document, comments and instructions between text runs, prefixed names, valueless
// attributes, nesting at the depth bounds, broken encodings and generated tag soup.
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vexo/tools/html_dom.h"

namespace vexo::tools::html {
namespace {

// A null pointer reads as an empty string, since building a std::string from null is undefined.
const char* libxml_text(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// libxml2's tree of the page, as an indented listing (elements, attributes, text and CDATA).
void list_libxml_node(const xmlNode* parent, int depth, std::string& out) {
  // The document's children are depth 0, so levels 0 to 255 are listed, the bound parse applies
  // while building. One blank of indentation per level puts parentage into the text, so a node
  // under the wrong parent shows as a difference.
  if (depth >= kMaxDepth) return;
  for (const xmlNode* c = parent->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      out.append(static_cast<std::size_t>(depth), ' ') += std::string("<") + libxml_text(c->name);
      for (const xmlAttr* a = c->properties; a; a = a->next) {
        // A valueless attribute has no child node and is listed like one with an empty value, so
        // the comparison does not tell checked from checked="".
        const xmlNode* v = a->children;
        out += std::string(" ") + libxml_text(a->name) + "=\"" +
               (v && v->type == XML_TEXT_NODE ? libxml_text(v->content) : "") + "\"";
      }
      out += ">\n";
      list_libxml_node(c, depth + 1, out);
    } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      // CDATA gets the same label as text, because Node has one kind of text. Comments,
      // instructions and the document type match neither branch and are left out, but text on
      // either side of them still shows as separate entries.
      out.append(static_cast<std::size_t>(depth), ' ') += "#text[" + std::string(libxml_text(c->content)) + "]\n";
    }
  }
}

std::string libxml_listing(const std::string& page) {
  // The length is passed along, so a zero byte does not end the page. The encoding is given
  // because parse takes UTF-8, and it overrides one the page declares. Recovery keeps a tree for
  // malformed markup; the other flags silence messages and forbid network access.
  htmlDocPtr doc = htmlReadMemory(page.data(), static_cast<int>(page.size()), nullptr, "utf-8",
                                  HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                      HTML_PARSE_NONET);
  std::string out;
  if (!doc) return out;
  // xmlDoc begins with the same fields as xmlNode, children among them, so the document can stand
  // as the parent of the top-level nodes.
  list_libxml_node(reinterpret_cast<const xmlNode*>(doc), 0, out);
  xmlFreeDoc(doc);
  return out;
}

void list_our_node(const Node& parent, int depth, std::string& out) {
  for (const Node& c : parent.children) {
    out.append(static_cast<std::size_t>(depth), ' ');
    if (c.is_text) {
      out += "#text[" + c.text + "]\n";
      continue;
    }
    out += "<" + c.tag;
    for (const auto& [k, v] : c.attributes) out += " " + k + "=\"" + v + "\"";
    out += ">\n";
    list_our_node(c, depth + 1, out);
  }
}

// Our tree without the html element that parse adds to a page libxml2 gave none.
std::string our_listing(const std::string& page) {
  auto root = parse(page);
  std::string out;
  // rfind with position 0 looks at the start alone: does libxml2's listing open with an html
  // element? Comments and document types before it are not listed and do not matter. Listing from
  // the html element then puts its children at depth 0, the indentation they have on the other
  // side.
  const bool added_html = root->children.size() == 1 && root->children[0].tag == "html" &&
                          libxml_listing(page).rfind("<html", 0) != 0;
  list_our_node(added_html ? root->children[0] : *root, 0, out);
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HtmlTree, IsTheTreeLibxml2BuildsOfTheSamePage) {
  // In the page at the kept depth, html is level 0, body level 1 and the 253 divs levels 2 to 254,
  // so "deep" sits at level 255, the last one kept.
  const std::vector<std::pair<const char*, std::string>> pages = {
      {"an article", "<!DOCTYPE html><html><head><title>T &amp; t</title><script>var a = \"<b>\";"
                     "</script></head><body><nav><a href=\"/\">Home</a></nav><article><h1>Head</h1>"
                     "<p>One <em>two</em> three</p><table><tr><td>a<td>b</table></article></body></html>"},
      {"no html, head or body", "<p>one<p>two<div>three</div>"},
      {"text alone", "just text &amp; more"},
      {"white space alone", "  \n "},
      {"content after the end", "<html><body><p>a</p></body></html><p>after</p>text"},
      {"content after the end, with a document type",
       "<!DOCTYPE html><html><body><p>a</p></body></html><div>after</div>"},
      {"content after the end, after a first comment",
       "<!-- x --><html><body><p>a</p></body></html><div>after</div>"},
      {"comment and instruction after the end", "<html><body>x</body></html><!-- y --><div>after</div><?pi x?>t"},
      {"a misplaced document type", "<p>a</p><!DOCTYPE html></html><div>after</div>"},
      {"misplaced html, head and body", "<body><p>a<html lang=\"x\"><head><body class=\"y\">b</p>"},
      {"text runs split by a comment, an instruction, CDATA",
       "<p>one<!-- c -->two<?php echo 1 ?>three<![CDATA[four]]>five &amp; six &#x41;&bogus;</p>"},
      {"prefixed names", "<o:p>x</o:p><svg:rect x=1></svg:rect><a:>y</a:><:b>z</:b><svg xmlns:xlink=\"u\">"
                         "<use xlink:href=\"#a\"/></svg>"},
      {"valueless and repeated attributes",
       "<input checked disabled value=\"v\" hidden><option selected><img src=x alt><a b c=d c=g>"},
      {"raw text elements", "<textarea>a<b>c</textarea><xmp><b></xmp><pre>\n x</pre><style>p{}</style>"},
      {"a declared encoding and broken bytes",
       "<meta charset=\"latin1\"><p>caf\xc3\xa9 \xff\xfe \xe2\x82</p><p>&#0;&#xD800;</p>"},
      {"tags in capitals", "<P CLASS=Up>x</P><DIV ID=a>y</DIV>"},
      {"stray brackets", "< x<>&<p =a></><!x><![if !IE]>"},
      {"elements at the kept depth",
       "<html><body>" + repeat("<div>", 253) + "deep" + repeat("</div>", 253) + "<p>after</p>"},
      {"text one below the kept depth", "<p>" + repeat("<span>t ", 255) + "tail"},
      {"nesting that stops the parse",
       "<html><body>" + repeat("<div>", 258) + "deep" + repeat("</div>", 258) + "<p>lost</p>"},
      {"nesting that stops the parse, no html", "<!-- c -->" + repeat("<b>", 300) + "x<p>after"},
      {"nothing", ""},
  };
  for (const auto& [what, page] : pages) {
    EXPECT_EQ(our_listing(page), libxml_listing(page)) << what;
  }
}

TEST(HtmlTree, IsTheTreeLibxml2BuildsOfGeneratedTagSoup) {
  const std::vector<std::string_view> pieces = {
      "<html>", "</html>", "<head>", "</head>", "<body>", "</body>", "<p>", "</p>", "<div class=\"a b\">",
      "</div>", "<table>", "</table>", "<tr>", "<td>", "</td>", "<li>", "<ul>", "</ul>", "<b>", "</b>",
      "<a href=\"/x?a=1&amp;b=2\">", "</a>", "<script>x<y</script>", "<title>T</title>", "<br>",
      "<o:p>", "</o:p>", "<!-- c -->", "<!DOCTYPE html>", "text ", "  ", "\n", "&nbsp;", "<![CDATA[x]]>",
      "<?pi x?>", "<select>", "<option selected>", "</select>", "<h1>", "</h1>", "<dl>", "<dt>", "<dd>",
      "<frameset>", "<form>", "</form>", "<p/>", "<", "&", "<plaintext>", "\xc3\xa9", "\xff"};
  // The seed is fixed and the standard defines mt19937's sequence; taking remainders instead of
  // using a distribution keeps the pages the same across standard libraries. A page has 1 to 40
  // pieces, and a failing one is printed whole, having no name.
  std::mt19937 rng(20261217);
  for (int i = 0; i < 400; ++i) {
    std::string page;
    for (int n = 1 + static_cast<int>(rng() % 40); n > 0; --n) page += pieces[rng() % pieces.size()];
    EXPECT_EQ(our_listing(page), libxml_listing(page)) << page;
  }
}

}  // namespace
}  // namespace vexo::tools::html
