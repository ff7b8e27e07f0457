/*
 * Runs a table of small XML parts through both parse_part, which builds a tree, and check_part,
 * which does not, and requires the same outcome from the two. An outcome is "ok" or the text of
 * the exception thrown, so the wording of an error is compared as well as the refusal. The cases
 * cover well-formed input, broken syntax, bad encodings and document type declarations.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "vexo/skills/office/package.h"

namespace vexo::office {
namespace {

// What a parse of `bytes` answers: "ok" or the error's text.
template <typename Parse>
std::string outcome(Parse parse, const std::string& bytes) {
  // What `parse` returns is dropped; only whether it throws counts, which lets functions with
  // different return types share this helper.
  try {
    parse(bytes);
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A written package's parts are checked without their trees: the check accepts and refuses
// what the tree parse does, with the same texts.
TEST(PartCheck, AcceptsAndRefusesWhatTheTreeParseDoes) {
  // A DOCTYPE has its own error text, so those cases would fail if the part were refused merely as
  // invalid XML.
  const struct {
    const char* what;
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"one element", "<a/>", "ok"},
      {"declaration, namespaces, entities and text",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<p:sld xmlns:p=\"urn:p\"><p:t a=\"1&amp;2\">x &lt; y &#233;</p:t></p:sld>",
       "ok"},
      {"an undeclared prefix is only a namespace error", "<p:sld><p:t/></p:sld>", "ok"},
      {"comment and processing instruction", "<!-- c --><?pi x?><a><![CDATA[<b>]]></a>", "ok"},
      {"crossed tags", "<a><b></a></b>", "part x.xml is not valid XML"},
      {"cut short", "<a><b>", "part x.xml is not valid XML"},
      {"nothing", "", "part x.xml is not valid XML"},
      {"a declaration alone", "<?xml version=\"1.0\"?>", "part x.xml is not valid XML"},
      {"text after the root", "<a/>junk", "part x.xml is not valid XML"},
      {"a repeated attribute", "<a x=\"1\" x=\"2\"/>", "part x.xml is not valid XML"},
      {"an undeclared entity", "<a>&e;</a>", "part x.xml is not valid XML"},
      {"a byte that is not UTF-8", "<a>\xff</a>", "part x.xml is not valid XML"},
      {"an unknown encoding", "<?xml version=\"1.0\" encoding=\"no-such\"?><a/>", "part x.xml is not valid XML"},
      {"an internal subset", "<!DOCTYPE a [<!ENTITY e \"xx\">]><a>&e;&e;</a>", "part x.xml holds a DOCTYPE"},
      {"an external subset", "<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/a.dtd\"><a/>", "part x.xml holds a DOCTYPE"},
  };
  for (const auto& c : cases) {
    const std::string tree = outcome([](const std::string& b) { parse_part(b, "x.xml"); }, c.bytes);
    EXPECT_EQ(tree, c.expected) << c.what;
    // Compared with the tree parse's actual answer, not with `expected`, so a mismatch here means
    // that the two functions disagree.
    EXPECT_EQ(outcome([](const std::string& b) { check_part(b, "x.xml"); }, c.bytes), tree) << c.what;
  }
}

}  // namespace
}  // namespace vexo::office
