/*
 * Checks that app settings survive a save and a load through a real database, that loaded rows
 * obey the rules of their keys, and that the migration layout follows the settings' folders. The
 * fixture gives each test its own temporary folder, settings object and engine, so the
 * process-wide ones are not touched.
 */
#include "vexo/database/settings_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "testing/temp_dir.h"

namespace vexo::database {
namespace {

namespace fs = std::filesystem;
using halvo::testing::TempDir;

// Members are initialised in the order they are declared: `data` needs `dir`, and `settings` and
// `engine` need `data`.
class SettingsDb : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir.path() / "data";
  config::Settings settings =
      config::Settings::build(config::EnvMap{{"HALVO_PHONE_DATA_PATH", data.string()}}, dir.path());
  Engine engine{data};

  void SetUp() override {
    fs::create_directories(data);
    init_db(engine);
  }

  // Inserts the raw text of a row, bypassing the export, so that a test can store values a save
  // would not write.
  void put(const char* key, const char* value) {
    Session s = engine.session();
    s.prepare("INSERT INTO appsetting (key, value) VALUES (?, ?)")
        .bind(1, key)
        .bind(2, value)
        .run();
    s.commit();
  }
};

TEST_F(SettingsDb, SavedSettingsComeBackIntoAFreshObject) {
  settings.THEME = "light";
  settings.TASK_POLLING_INTERVAL_SECONDS = 45;
  settings.QUICK_CHAT_COMMANDS = R"([{"trigger":"hi","action":"say hello"}])";
  save_app_settings_to_db(engine, settings);

  // Built from the same inputs as the fixture's object, so the differences seen after the load
  // come from the rows.
  config::Settings fresh =
      config::Settings::build(config::EnvMap{{"HALVO_PHONE_DATA_PATH", data.string()}}, dir.path());
  ASSERT_EQ(fresh.THEME, "dark");
  load_app_settings_from_db(engine, fresh);
  EXPECT_EQ(fresh.THEME, "light");
  EXPECT_EQ(fresh.TASK_POLLING_INTERVAL_SECONDS, 45);
  EXPECT_EQ(fresh.export_app_settings(), settings.export_app_settings());

  Session s = engine.session();
  auto count = s.prepare("SELECT count(*) FROM appsetting");
  ASSERT_TRUE(count.step());
  // A save writes a row for every exported key, also for those still at their defaults.
  EXPECT_EQ(count.column_int(0), std::int64_t(config::APP_SETTINGS.size()));
}

TEST_F(SettingsDb, RowsAreAppliedByTheRulesOfTheirKeys) {
  put("task_polling_interval_seconds", "500");  // clamped
  put("wake_word_threshold", "1.5");            // out of range: ignored
  put("theme", "light");                        // not JSON: the raw text is used
  put("halvo_access_token", "eyJ.secret.x");    // not an app setting
  load_app_settings_from_db(engine, settings);
  EXPECT_EQ(settings.TASK_POLLING_INTERVAL_SECONDS, 120);
  EXPECT_DOUBLE_EQ(settings.WAKE_WORD_THRESHOLD, 0.5);
  EXPECT_EQ(settings.THEME, "light");
}

TEST_F(SettingsDb, LayoutFollowsTheSettingsFolders) {
  // Moved outside `data` to show that the layout copies the field instead of deriving it from
  // data_dir.
  settings.DOCUMENTS_DIR = dir.path() / "docs";
  const MigrationLayout layout = migration_layout(settings);
  EXPECT_EQ(layout.data_dir, data);
  EXPECT_EQ(layout.soul_dir, data / "content/soul");
  EXPECT_EQ(layout.terminal_logs_dir, data / "logs/terminal");
  EXPECT_EQ(layout.documents_dir, dir.path() / "docs");
}

}  // namespace
}  // namespace vexo::database
