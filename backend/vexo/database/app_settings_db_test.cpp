/*
 * Checks how appsetting rows are saved and read, on a database in a temporary directory of its own
 * for each test. Rows go in through save_app_setting_rows, or through plain SQL when a test needs
 * text the save would not write, and are then compared as stored text or as the decoded object.
 */
#include "vexo/database/app_settings_db.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/temp_dir.h"

namespace vexo::database {
namespace {

namespace json = boost::json;
using halvo::testing::TempDir;

// Reads the column without decoding it, so the JSON quotes show. The result for an absent row is
// not valid JSON, so no saved value can be mistaken for it.
std::string stored_value(Engine& engine, const char* key) {
  Session s = engine.session();
  auto stmt = s.prepare("SELECT value FROM appsetting WHERE key = ?");
  stmt.bind(1, key);
  return stmt.step() ? stmt.column_text(0) : "<missing>";
}

class AppSettingRows : public ::testing::Test {
 protected:
  // Must stay declared before engine, which is built from its path and, being destroyed first,
  // closes its pooled connections before the directory is removed.
  TempDir dir;
  Engine engine{dir.path()};
  void SetUp() override { init_db(engine); }
};

TEST_F(AppSettingRows, SavedValuesReadBackAsTheirJson) {
  const json::object values = json::parse(R"({
    "theme": "light",
    "halvo_polling_interval_seconds": 30,
    "wake_word_threshold": 0.75,
    "dev_mode": false,
    "tool_models": {"coding": "claude-sonnet-4-5"},
    "quick_chat_commands": [{"trigger": "hi", "action": "say hello"}],
    "workspace_dir": "/home/u/work \"quoted\" é"
  })")
                                  .as_object();
  save_app_setting_rows(engine, values);
  EXPECT_EQ(stored_value(engine, "theme"), "\"light\"");
  EXPECT_EQ(stored_value(engine, "dev_mode"), "false");

  Session s = engine.session();
  EXPECT_EQ(read_app_setting_rows(s.database()), values);
}

TEST_F(AppSettingRows, SaveUpdatesExistingRowsAndLeavesOthers) {
  {
    Session s = engine.session();
    s.prepare("INSERT INTO appsetting VALUES ('theme', '\"dark\"'), ('halvo_user_id', 'u-1')")
        .run();
    // Without this commit the session would roll the rows back at the closing brace.
    s.commit();
  }
  save_app_setting_rows(engine, json::object{{"theme", "light"}, {"language", "fr"}});
  // Leaves language out on purpose: a save updates the keys it is given and must not delete the
  // others.
  save_app_setting_rows(engine, json::object{{"theme", "system"}});
  EXPECT_EQ(stored_value(engine, "theme"), "\"system\"");
  EXPECT_EQ(stored_value(engine, "language"), "\"fr\"");
  EXPECT_EQ(stored_value(engine, "halvo_user_id"), "u-1");
}

TEST_F(AppSettingRows, ValuesThatAreNotJsonReadBackAsRawText) {
  {
    Session s = engine.session();
    s.prepare(
         "INSERT INTO appsetting VALUES ('halvo_access_token', 'eyJhbGciOi.x.y'), "
         "('theme', 'dark'), ('empty', ''), ('number', ' 12 '), ('broken', '{\"a\":')")
        .run();
    s.commit();
  }
  Session s = engine.session();
  const json::object rows = read_app_setting_rows(s.database());
  EXPECT_EQ(rows.at("halvo_access_token"), "eyJhbGciOi.x.y");
  EXPECT_EQ(rows.at("theme"), "dark");
  EXPECT_EQ(rows.at("empty"), "");
  // JSON allows whitespace around a value, so the padded text parses as the number 12.
  EXPECT_EQ(rows.at("number"), 12);
  EXPECT_EQ(rows.at("broken"), "{\"a\":");
}

TEST_F(AppSettingRows, NoRowsGiveAnEmptyMap) {
  Session s = engine.session();
  EXPECT_TRUE(read_app_setting_rows(s.database()).empty());
}

}  // namespace
}  // namespace vexo::database
