/*
 * Runs the registry against a real database in a temporary folder and checks both the returned
 * values and what is stored. Most tests create a row through the public calls, sometimes plant a
 * raw metadata text behind the registry's back, then read it again. Comparisons of parsed JSON
 * objects ignore member order, while those of `infra_metadata` itself check the exact text.
 */
#include "vexo/projects/registry.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <thread>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "vexo/database/settings_db.h"

namespace vexo::projects {
namespace {

namespace json = boost::json;

// The process-wide settings and engine on one temporary data folder (a real SQLite file);
// every test starts with empty project tables.
class RegistryTest : public ::testing::Test {
 protected:
  // A function-local static, so the folder is made on first use and shared by the tests of this
  // process; the tables are therefore emptied before each one.
  static const halvo::testing::TempDir& base() {
    static const halvo::testing::TempDir dir("vexo-projects");
    return dir;
  }
  // The order matters: the settings name the data folder, the folder must exist before the
  // database is opened in it, and the tables must exist before they can be emptied.
  void SetUp() override {
    auto& s = config::install_settings(config::Settings::build(
        config::EnvMap{{"HALVO_PHONE_DATA_PATH", (base() / "data").string()}}, base() / "program"));
    s.ensure_data_directories();
    database::init_db();
    auto session = database::get_session();
    session.prepare("DELETE FROM project").run();
    session.prepare("DELETE FROM projectitem").run();
    session.commit();
  }
  // Writes the text as given, without parsing, so tests can plant documents the registry would not
  // produce itself. It leaves `updated_at` alone and does nothing when the name has no row.
  static void store_metadata(const std::string& name, const std::string& doc) {
    auto session = database::get_session();
    session.prepare("UPDATE project SET infra_metadata = ? WHERE name = ?").bind(1, doc).bind(2, name).run();
    session.commit();
  }
};

// Starts with two newlines: one ends the last fact line, the other makes the blank line. It stops
// before the path line, which appears only when the project has a folder, so each test adds the
// rest itself.
constexpr const char* kTail =
    "\n\nYOU ARE CURRENTLY WORKING IN THIS PROJECT. When the user says \"the site\", \"the "
    "project\", \"this project\", \"change the title\", etc. — they mean THIS project.\n"
    "You have FULL access to the project code via tools: `read_file`, `write_file`, "
    "`edit_file`, `multi_edit_file`, `list_directory`, `grep`.";

// A row with nothing but a name still gets its "Chemin: " line, with nothing after the colon.
TEST_F(RegistryTest, BareRowGivesTheShortBlockAndNoRowGivesNothing) {
  EXPECT_EQ(format_project_context("site"), "");
  get_or_create_project("site");
  EXPECT_EQ(format_project_context("site"),
            std::string("## 🌐 Projet Actif: site\nChemin: ") + kTail +
                "\nAlways use `project_name=\"site\"` for project tools like `open_website`.\n"
                "Do NOT ask \"which project?\" — the answer is always `site`.");
}

// Each section is written by its own call, so this also shows that a later section update keeps
// the earlier ones and the collections.
TEST_F(RegistryTest, FullRowGivesEverySectionLine) {
  get_or_create_project("shop", "/w/shop", "nextjs", std::vector<std::string>{"products", "orders"});
  update_project_metadata("shop", "vercel", {{"lastDeployUrl", "https://shop.example"}, {"lastDeployState", "READY"}});
  update_project_metadata("shop", "neon", {{"projectName", "shopdb"}});
  update_project_metadata("shop", "github", {{"url", "https://github.com/o/shop"}});
  EXPECT_EQ(format_project_context("shop"),
            std::string("## 🌐 Projet Actif: shop\nChemin: /w/shop\nType: nextjs\n"
                        "Vercel: https://shop.example (READY)\nDatabase: Neon (shopdb)\n"
                        "GitHub: https://github.com/o/shop\nCollections: products, orders") +
                kTail + "\nAll file paths are relative to: /w/shop" +
                "\nAlways use `project_name=\"shop\"` for project tools like `open_website`.\n"
                "Do NOT ask \"which project?\" — the answer is always `shop`.");
}

TEST_F(RegistryTest, UpdatesOnlyWhatChanged) {
  // The list calls below are all made before the loop body first runs, so the loop compares
  // results already returned.
  const Project made = get_or_create_project("site", "/w/site", "nextjs", std::vector<std::string>{"a", "b"}, "d");
  EXPECT_EQ(made.infra_metadata, R"({"collections":["a","b"]})");
  // Every argument empty, and the same values again: nothing changes.
  for (const Project& again : {get_or_create_project("site"),
                               get_or_create_project("site", "/w/site", "nextjs",
                                                     std::vector<std::string>{}, "d")}) {
    // An equal `updated_at` shows that the UPDATE was skipped, not merely that the same values
    // were written again.
    EXPECT_EQ(again.updated_at, made.updated_at);
    EXPECT_EQ(again.directory_path, "/w/site");
    EXPECT_EQ(again.infra_metadata, made.infra_metadata);
  }
  // Reordered collections are a change, stored in the new order.
  const Project reordered = get_or_create_project("site", {}, {}, std::vector<std::string>{"b", "a"});
  // Needs the clock to have moved since the row was made; `created_at` must stay as it was.
  EXPECT_GT(reordered.updated_at, made.updated_at);
  EXPECT_EQ(get_project_metadata("site"), json::parse(R"({"collections":["b","a"]})"));
  EXPECT_EQ(reordered.created_at, made.created_at);
}

TEST_F(RegistryTest, MergesSectionsOneLevelDeep) {
  get_or_create_project("site");
  // Covers three cases in one document: `vercel` is an object and gains a key, `neon` is an array
  // and is replaced whole, and `x` is a section no call names and must survive.
  store_metadata("site", R"({"vercel":{"projectId":"p","lastDeployState":"READY"},"neon":[1,2],"x":{"y":1}})");
  update_project_metadata("site", "vercel", {{"lastDeployUrl", "https://u"}});
  update_project_metadata("site", "neon", {{"projectName", "db"}});
  EXPECT_EQ(get_project_metadata("site"),
            json::parse(R"({"vercel":{"projectId":"p","lastDeployState":"READY","lastDeployUrl":"https://u"},)"
                        R"("neon":{"projectName":"db"},"x":{"y":1}})"));
}

// Covers both kinds of unusable document, text that is not JSON and JSON that is not an object,
// each through a different writer. The result holds the new section alone.
TEST_F(RegistryTest, InvalidDocumentReadsEmptyAndIsReplaced) {
  get_or_create_project("site");
  store_metadata("site", "{not json");
  EXPECT_EQ(get_project_metadata("site"), json::object());
  update_project_metadata("site", "github", {{"url", "u"}});
  EXPECT_EQ(get_project_metadata("site"), json::parse(R"({"github":{"url":"u"}})"));
  store_metadata("site", "[1]");
  get_or_create_project("site", {}, {}, std::vector<std::string>{"posts"});
  EXPECT_EQ(get_project_metadata("site"), json::parse(R"({"collections":["posts"]})"));
}

TEST_F(RegistryTest, UpdateOfAMissingRowWarnsAndMakesNone) {
  // The capture must exist before the call whose warning it counts.
  halvo::testing::LogCapture log;
  update_project_metadata("ghost", "vercel", {{"a", 1}});
  EXPECT_FALSE(get_project("ghost"));
  EXPECT_EQ(log.count("update_project_metadata: project 'ghost' not found"), 1U);
  EXPECT_EQ(get_project_metadata("ghost"), json::object());
}

// Two threads rewrite the same document 25 times each, one section per thread. If the read and the
// write were not in one transaction, a thread could store a document read before the other's last
// change and lose that key; 25 keys in both sections show that none was lost.
TEST_F(RegistryTest, OverlappingUpdatesOfTwoSectionsBothStay) {
  get_or_create_project("site");
  auto writer = [](std::string section) {
    for (int i = 0; i < 25; ++i) update_project_metadata("site", section, {{"k" + std::to_string(i), i}});
  };
  std::thread a(writer, "vercel");
  std::thread b(writer, "neon");
  a.join();
  b.join();
  const json::object doc = get_project_metadata("site");
  EXPECT_EQ(doc.at("vercel").as_object().size(), 25U);
  EXPECT_EQ(doc.at("neon").as_object().size(), 25U);
}

TEST(ParseMetadata, ReadsOnlyObjects) {
  EXPECT_EQ(_parse_metadata(R"({"a":1})"), json::parse(R"({"a":1})"));
  // `null` and `3` are valid JSON but not objects, and the last text breaks off after the colon;
  // all of them must give the same empty object as no text.
  for (const char* text : {"", "nope", "[1]", "3", "null", "{\"a\":"}) EXPECT_EQ(_parse_metadata(text), json::object()) << text;
}

TEST_F(RegistryTest, KeepsNonAsciiAsItself) {
  get_or_create_project("été", {}, {}, std::vector<std::string>{"crème"});
  EXPECT_EQ(get_project("été")->infra_metadata, R"({"collections":["crème"]})");
}

}  // namespace
}  // namespace vexo::projects
