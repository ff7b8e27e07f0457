/*
 * Checks the template sets together with the functions that fill them and write them to disk. The
 * sets are compared by path and order, filling is tried on short strings before the whole Next.js
 * set, and writing goes to a temporary folder from which one file is read back. Quoted and raw
 * fills are both used throughout, because the two forms share one map and one pass.
 */
#include "vexo/skills/templates.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vexo::skills {
namespace {

std::vector<std::string> paths(const TemplateFiles& files) {
  std::vector<std::string> out;
  for (const auto& [p, t] : files) out.emplace_back(p);
  return out;
}

TEST(TemplateSets, HoldTheirFilesInOrder) {
  EXPECT_EQ(paths(NEXTJS_FILES), (std::vector<std::string>{"package.json", "next.config.mjs", "postcss.config.mjs",
                                                            "app/layout.jsx", "app/page.jsx", "app/globals.css",
                                                            ".gitignore", "package-lock.json"}));
  EXPECT_EQ(paths(NEXTJS_DB_FILES), (std::vector<std::string>{"lib/db.js", "hooks/useCollection.js", "data/seed.js",
                                                               "app/api/collections/[...path]/route.js"}));
  EXPECT_EQ(paths(VERCEL_API_FILES), (std::vector<std::string>{"api/collections/handler.js", "vercel.json"}));
  EXPECT_EQ(paths(FASTAPI_FILES), (std::vector<std::string>{"pyproject.toml", "main.py", ".gitignore", ".python-version"}));
  EXPECT_EQ(NEXTJS_FILES[6].second, "node_modules/\n.next/\nout/\n.env\n.env.local\n.DS_Store\n.vercel/\n");
  EXPECT_EQ(FASTAPI_FILES[3].second, "3.12\n");
}

TEST(Filling, IsOnePassAndWritesEachValueForItsPlace) {
  // The title's value contains {port}, which is also a key of this map. Filling the result a
  // second time would turn it into 18805, so the expected text proves that inserted values are
  // left alone.
  const Fills fills = {{"project_title", {"My \"Cool\" {port} App"}}, {"port", {"18805", true}},
                       {"collections_json", {R"(["a","b"])", true}}};
  struct Case {
    std::string text, filled;
  };
  for (const Case& c : std::vector<Case>{
           {"title: \"{project_title}\"", R"(title: "My \"Cool\" {port} App")"},
           {"next dev --port {port}", "next dev --port 18805"},
           {"const C = {collections_json};", R"(const C = ["a","b"];)"},
           {"{ children } {unknown} {port", "{ children } {unknown} {port"},
           {"{{port}}", "{18805}"},
       }) {
    EXPECT_EQ(fill_template(c.text, fills), c.filled) << c.text;
  }
  // The accented letters stay as UTF-8, the line break becomes a backslash and an n, and the
  // single backslash is doubled.
  EXPECT_EQ(fill_template("\"{t}\"", {{"t", {"Été\n2024\\"}}}), R"("Été\n2024\\")");
}

TEST(Filling, TheNextTemplateTakesTheValues) {
  const Fills fills = {{"project_name", {"my-app"}}, {"project_title", {"Été 2024"}}, {"port", {"18805", true}}};
  std::map<std::string, std::string> out;
  for (const auto& [p, t] : NEXTJS_FILES) out[std::string(p)] = fill_template(t, fills);
  EXPECT_NE(out["package.json"].find("\"name\": \"my-app\""), std::string::npos);
  EXPECT_NE(out["package.json"].find("\"dev\": \"next dev --port 18805"), std::string::npos);
  EXPECT_NE(out["package-lock.json"].find("\"name\": \"my-app\""), std::string::npos);
  EXPECT_NE(out["app/layout.jsx"].find("title: \"Été 2024\""), std::string::npos);
  EXPECT_NE(out["app/page.jsx"].find("{\"Été 2024\"}</h1>"), std::string::npos);
  // A misspelt or forgotten fill would leave its placeholder in the text, which this search would
  // catch for both project keys.
  EXPECT_EQ(out["app/layout.jsx"].find("{project"), std::string::npos);
}

TEST(SeedLine, MapsEveryCollectionToAnEmptyArray) {
  EXPECT_EQ(seed_data_content({"products", "orders"}), R"(export default {"products": [], "orders": []};)");
  EXPECT_EQ(seed_data_content({}), "export default {};");
  // The seed line has to be raw: its quotes are part of the JavaScript, and escaping them would
  // break the module.
  const Fills fills = {{"seed_data_content", {seed_data_content({"products", "orders"}), true}}};
  EXPECT_EQ(fill_template(NEXTJS_DB_FILES[2].second, fills), "export default {\"products\": [], \"orders\": []};\n");
}

TEST(Writing, PutsEveryFileInItsFolder) {
  halvo::testing::TempDir dir;
  write_template_files(dir.path(), NEXTJS_DB_FILES, {{"backend_port", {"18741", true}}, {"project_name", {"shop"}}});
  // The brackets and dots are a literal folder name, so this also shows that such parents are
  // created unchanged.
  const std::string route = halvo::testing::read_file(dir.path() / "app/api/collections/[...path]/route.js");
  EXPECT_NE(route.find("\"http://localhost:18741/api/projects/shop/collections\""), std::string::npos);
}

}  // namespace
}  // namespace vexo::skills
