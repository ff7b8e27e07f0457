/*
 * Checks the pure formatting functions on rows and tags written as JSON text, without a cloud or
 * an event loop.
 */
#include "vexo/tools/skills_index.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace vexo::tools {
namespace {

namespace json = boost::json;

// Covers the shapes tags arrive in: a list of texts, a mixed list, a single text, an empty text
// and null. The raw JSON is printed on failure to tell the cases apart.
TEST(SkillsIndex, TagsAreNormalised) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"(["git", "ci"])", {"git", "ci"}},
      {R"([{"name":"git"}, {"tag":"ci"}, {"other":1}, 3])", {"git", "ci", R"({"other":1})", "3"}},
      {R"("solo")", {"solo"}},
      {R"("")", {}},
      {R"(null)", {}},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(normalize_tags(json::parse(raw)), want) << raw;
}

TEST(SkillsIndex, OneLinePerSkillUnderItsHeading) {
  EXPECT_EQ(format_skills_index({}), "");
  // The second row falls back to its id and shows no brackets for its empty tag list; the third is
  // not an object and is passed over.
  const auto rows = json::parse(R"([
    {"skill_id":"fix-build","title":"Fix the build","tags":["cmake",{"name":"ci"}]},
    {"skill_id":"no-title","title":"","tags":[]},
    "not a row"
  ])").as_array();
  EXPECT_EQ(format_skills_index(rows),
            "### Mes Compétences Apprises (utilise `search_skills(query)` pour les détails)\n"
            "- **fix-build**: Fix the build [cmake, ci]\n"
            "- **no-title**: no-title");
}

}  // namespace
}  // namespace vexo::tools
