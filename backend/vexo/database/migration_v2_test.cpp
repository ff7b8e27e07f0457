/*
 * Runs the conversion on temporary data folders and checks the rows, moved files, log text and
 * marker it leaves. Tests of the whole migration share a fixture that owns the data folder, its
 * layout and an engine; they write old-layout files, call run_migration and read the tables back
 * through rows() as joined text. Since the marker decides whether a run does anything, tests that
 * migrate twice on one folder first delete it or start from a failure that wrote none. The last
 * test covers the folder move by itself, without a database.
 */
#include "vexo/database/migration_v2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/log_capture.h"

namespace vexo::database {
namespace {

namespace fs = std::filesystem;
using halvo::testing::LogCapture;
using halvo::testing::read_file;
using halvo::testing::TempDir;
using halvo::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The build has to define the macro as a path string. Tests work on a copy, because a migration
// moves files out of the folders it reads.
const fs::path kFixture = fs::path(VEXO_DATABASE_TESTDATA) / "v2_layout";

// Each row of a query as "a|b|c".
std::vector<std::string> rows(Engine& engine, const char* sql) {
  // The session lives for this call only, so the helper holds no open statement when a test
  // migrates again.
  Session s = engine.session();
  auto stmt = s.prepare(sql);
  std::vector<std::string> out;
  while (stmt.step()) {
    std::string row;
    for (int i = 0; i < stmt.column_count(); ++i) {
      if (i) row += "|";
      // A null becomes the word NULL, which keeps it apart from an empty text: "c||NULL" is an
      // empty title followed by a null summary.
      row += stmt.column_is_null(i) ? "NULL" : stmt.column_text(i);
    }
    out.push_back(row);
  }
  return out;
}

// The members depend on their order: data is built from dir, layout and engine from data.
// Destruction runs the other way, so the engine is gone before the temporary folder is.
class MigrationV2 : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir.path() / "data";
  MigrationLayout layout = MigrationLayout::under(data);
  // This is built before SetUp creates the folder, and FreshDataDirectoryIsLeftUntouched expects
  // no vexo.db at its end, so constructing an engine must not create the database file.
  Engine engine{data};

  void SetUp() override { fs::create_directories(data); }

  // The old layout of the fixture, with a new-layout soul.md and skills/basic/alpha.md
  // already in place.
  void copy_fixture() {
    // SetUp has already made the target, so the entries of the fixture land directly in it and not
    // in a subfolder named v2_layout.
    fs::copy(kFixture, data, fs::copy_options::recursive);
    // These two files take the places that the old soul/soul.md and skills/basic/alpha.md would
    // move to, so the test can tell a skipped move from a replacing one.
    write_file(layout.soul_dir / "soul.md", "new soul");
    write_file(layout.skills_dir / "basic/alpha.md", "new alpha");
  }
};

TEST_F(MigrationV2, FreshDataDirectoryIsLeftUntouched) {
  LogCapture log;
  run_migration(engine, layout);
  EXPECT_THAT(log.text(), IsEmpty());
  // With no sign of the old layout even the marker is left out, so old files that turn up later
  // would still be migrated.
  EXPECT_FALSE(fs::exists(data / ".migrated_v2"));
  EXPECT_FALSE(fs::exists(data / "vexo.db"));
}

TEST_F(MigrationV2, MarkerStopsEverything) {
  write_file(data / ".migrated_v2", "2024-01-01T00:00:00+00:00");
  // The settings file alone would start a migration, as OnlyAnAppSettingsFile shows, so only the
  // marker can be what stops this one.
  write_file(data / "app_settings.json", R"({"theme": "light"})");
  run_migration(engine, layout);
  EXPECT_FALSE(fs::exists(data / "vexo.db"));
}

TEST_F(MigrationV2, OldLayoutIsConverted) {
  copy_fixture();
  LogCapture log;
  run_migration(engine, layout);
  const std::string text = log.text();

  EXPECT_THAT(text, HasSubstr("info: Old data structure detected — starting migration to v2...\n"));
  // Conversations: one clean file; the file missing a role keeps its conversation and the
  // message before the bad one; the others leave nothing.
  EXPECT_THAT(text, HasSubstr("warning: Failed to migrate conversation 02-missing-role.json: "));
  EXPECT_THAT(text, HasSubstr("warning: Failed to migrate conversation 03-not-json.json: "));
  EXPECT_THAT(text, HasSubstr("warning: Failed to migrate conversation 04-bad-time.json: "));
  EXPECT_THAT(text, Not(HasSubstr("notes.txt")));
  // The count covers files imported without a failure. c-partial keeps a row but its file failed,
  // so the log says 1 while the table below holds two conversations.
  EXPECT_THAT(text, HasSubstr("info:   Migrated 1 conversations\n"));
  EXPECT_THAT(rows(engine,
                   "SELECT id, title, created_at, updated_at, summary, project_id "
                   "FROM conversation ORDER BY id"),
              ElementsAre("c-good|Appel fournisseur|2024-03-01 10:00:00.000000|"
                          "2024-03-01 10:30:00.000000|Prix revus|NULL",
                          ::testing::StartsWith("c-partial||")));
  EXPECT_THAT(rows(engine,
                   "SELECT id, conversation_id, role, content, snapshot_hash "
                   "FROM message ORDER BY id"),
              ElementsAre("m-g1|c-good|user|Bonjour|NULL", "m-g2|c-good|assistant|Bonjour !|NULL",
                          "m-p1|c-partial|user|first|NULL"));
  // Times are stored with a space and six fractional digits, as in 10:00:01.250000; the fixed
  // width lets them sort correctly as text.
  EXPECT_THAT(
      rows(engine, "SELECT timestamp FROM message WHERE id IN ('m-g1', 'm-p1') ORDER BY id"),
      ElementsAre("2024-03-01 10:00:01.250000", "2024-03-02 09:00:00.000000"));

  // App settings: every key of the file, as JSON text.
  EXPECT_THAT(text, HasSubstr("info:   Migrated 4 app settings\n"));
  // A string keeps its JSON quotes, so theme is stored as "light" with them, while 30 and true
  // stand bare. Keys are not filtered: unknown_key is carried over too.
  EXPECT_THAT(rows(engine, "SELECT key, value FROM appsetting ORDER BY key"),
              ElementsAre("dev_mode|true", "halvo_polling_interval_seconds|30", "theme|\"light\"",
                          "unknown_key|{\"a\":[1,2]}"));

  // Folder moves never replace what is there.
  EXPECT_THAT(text, HasSubstr("info:   Moved 1 items: soul → content/soul\n"));
  // The place was taken, so both versions survive: the new one in content/soul and the old one
  // where it was. The one item counted above is extra.md.
  EXPECT_EQ(read_file(layout.soul_dir / "soul.md"), "new soul");
  EXPECT_EQ(read_file(data / "soul/soul.md"), "old soul\n");
  EXPECT_TRUE(fs::exists(layout.soul_dir / "extra.md"));
  EXPECT_THAT(text, HasSubstr("info:   Moved 2 items: memories → content/memories\n"));
  // The two items are beta.md, merged into the basic folder that exists on both sides, and the
  // advanced folder. alpha.md finds its place taken and .gitkeep is passed over, so neither
  // counts.
  EXPECT_THAT(text, HasSubstr("info:   Moved 2 items: skills → content/skills\n"));
  EXPECT_EQ(read_file(layout.skills_dir / "basic/alpha.md"), "new alpha");
  EXPECT_TRUE(fs::exists(data / "skills/basic/alpha.md"));
  EXPECT_TRUE(fs::exists(layout.skills_dir / "basic/beta.md"));
  EXPECT_TRUE(fs::exists(layout.skills_dir / "advanced/gamma.md"));
  EXPECT_TRUE(fs::exists(data / "skills/.gitkeep"));
  EXPECT_FALSE(fs::exists(layout.skills_dir / ".gitkeep"));
  EXPECT_THAT(text, HasSubstr("info:   Moved 1 items: audio → media/audio\n"));
  EXPECT_THAT(text, HasSubstr("info:   Moved 1 items: terminal_logs → logs/terminal\n"));
  EXPECT_TRUE(fs::exists(layout.terminal_logs_dir / "t1.txt"));
  // A folder from which nothing moves gets no log line.
  EXPECT_THAT(text, Not(HasSubstr("camera_frames")));

  // Index rows of the files now in the new layout.
  EXPECT_THAT(rows(engine, "SELECT category, file_path, title FROM memory ORDER BY category"),
              ElementsAre("deep_memory|content/memories/deep_memory.md|Deep Memory",
                          "my_human|content/memories/my_human.md|My Human"));
  // The tier is the name of the folder below skills. alpha is indexed as well, although its old
  // file never moved, because the rows follow what lies in the new layout.
  EXPECT_THAT(rows(engine, "SELECT name, tier, file_path, description FROM skill ORDER BY name"),
              ElementsAre("alpha|basic|content/skills/basic/alpha.md|",
                          "beta|basic|content/skills/basic/beta.md|",
                          "gamma|advanced|content/skills/advanced/gamma.md|"));
  EXPECT_THAT(rows(engine, "SELECT name, directory_path, project_type FROM project"),
              ElementsAre("site|workspace/applications/site|"));
  // Subfolders are searched too, and doc_type is the last extension without its dot, so
  // notes.tar.gz gives gz.
  EXPECT_THAT(rows(engine, "SELECT name, file_path, doc_type FROM document ORDER BY name"),
              ElementsAre("notes.tar.gz|workspace/documents/sub/notes.tar.gz|gz",
                          "report.pdf|workspace/documents/report.pdf|pdf"));

  EXPECT_THAT(text, HasSubstr("info: Migration to v2 complete!\n"));
  // The marker holds the time of the run as ISO 8601 text in UTC. The hour of tolerance only has
  // to show that it was written now and not copied from a file.
  const auto marker = parse_iso8601(read_file(data / ".migrated_v2"));
  ASSERT_TRUE(marker.has_value());
  EXPECT_LE(utc_now() - *marker, std::chrono::hours(1));
  EXPECT_THAT(read_file(data / ".migrated_v2"), ::testing::EndsWith("+00:00"));
}

TEST_F(MigrationV2, MemoryRowCarriesTheFileTime) {
  write_file(data / "memories/computer.md", "a machine");
  // Two days back, so a row stamped with the current time could not match. The file is moved
  // before it is indexed, which means its time has to survive the move.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(data / "memories/computer.md", when);
  run_migration(engine, layout);
  EXPECT_THAT(rows(engine, "SELECT updated_at FROM memory WHERE category = 'computer'"),
              ElementsAre(to_db_text(from_file_time(when))));
}

// A data reset deletes the marker but keeps the old files: the next start migrates again and
// must neither fail nor change what exists.
TEST_F(MigrationV2, RunningAgainLeavesExistingRowsAndKeysAlone) {
  copy_fixture();
  run_migration(engine, layout);
  const auto tables = {"conversation", "message", "appsetting", "memory",
                       "skill",        "project", "document"};
  std::map<std::string, std::vector<std::string>> before;
  {
    Session s = engine.session();
    // Both edits differ from what the old files say (theme is light there), so a second run that
    // overwrote rows would be noticed.
    s.prepare("UPDATE appsetting SET value = '\"dark\"' WHERE key = 'theme'").run();
    s.prepare("UPDATE conversation SET title = 'renamed' WHERE id = 'c-good'").run();
    // Committed before the session closes, so that the snapshot below and the second run both see
    // the edits.
    s.commit();
  }
  for (std::string table : tables) {
    // Column 1 is the primary key of each of these tables, which fixes the order. Selecting all
    // columns also catches a changed time or a newly assigned id.
    before[table] = rows(engine, ("SELECT * FROM " + table + " ORDER BY 1").c_str());
  }
  fs::remove(data / ".migrated_v2");

  run_migration(engine, layout);
  for (std::string table : tables) {
    EXPECT_EQ(rows(engine, ("SELECT * FROM " + table + " ORDER BY 1").c_str()), before[table])
        << table;
  }
  EXPECT_TRUE(fs::exists(data / ".migrated_v2"));
}

TEST_F(MigrationV2, OnlyAnAppSettingsFile) {
  write_file(data / "app_settings.json", R"({"language": "fr", "mcp_like": [1, {"x": null}]})");
  LogCapture log;
  run_migration(engine, layout);
  // Nested values are written back as compact JSON: the spaces of the input are gone and the inner
  // null is kept.
  EXPECT_THAT(rows(engine, "SELECT key, value FROM appsetting ORDER BY key"),
              ElementsAre("language|\"fr\"", "mcp_like|[1,{\"x\":null}]"));
  EXPECT_THAT(log.text(), Not(HasSubstr("Moved")));
  EXPECT_THAT(log.text(), Not(HasSubstr("conversations")));
  EXPECT_TRUE(fs::exists(data / ".migrated_v2"));
}

TEST_F(MigrationV2, AppSettingsFileThatIsNotAnObjectIsSkipped) {
  for (const char* content : {"{not json", "[\"theme\", \"light\"]", "\"text\"", ""}) {
    SCOPED_TRACE(content);
    // Each pass writes a marker, and with it in place the next content would not be read. On the
    // first pass there is nothing to remove, which is no error.
    fs::remove(data / ".migrated_v2");
    write_file(data / "app_settings.json", content);
    LogCapture log;
    run_migration(engine, layout);
    EXPECT_THAT(log.text(), Not(HasSubstr("app settings")));
    EXPECT_THAT(rows(engine, "SELECT count(*) FROM appsetting"), ElementsAre("0"));
    // An unreadable settings file does not count as a failed step, so the migration still finishes
    // and will not try the file again.
    EXPECT_TRUE(fs::exists(data / ".migrated_v2"));
  }
}

// Each case becomes its own file, bad0.json to bad8.json, and must be logged with its own reason
// while ok.json is still imported.
TEST_F(MigrationV2, ConversationFieldsOfTheWrongKindFailThatFileOnly) {
  struct Case {
    const char* json;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"title": "no id"})", "missing 'id'"},
      {R"({"id": 7})", "'id' is not a text"},
      {R"({"id": "c", "created_at": 1700000000})", "'created_at' is not a text"},
      {R"({"id": "c", "updated_at": "2024-02-30T00:00:00"})", "'updated_at' is not an ISO 8601"},
      {R"({"id": "c", "messages": {"id": "m"}})", "'messages' is not a list"},
      {R"({"id": "c", "messages": ["hello"]})", "a message is not a JSON object"},
      {R"({"id": "c", "messages": [{"role": "user"}]})", "missing 'id'"},
      {R"({"id": "c", "messages": [{"id": "m", "role": "user", "content": ["x"]}]})",
       "'content' is not a text"},
      {R"(["c"])", "not a JSON object"},
  };
  int n = 0;
  for (const auto& c : cases) {
    write_file(data / "conversations" / ("bad" + std::to_string(n++) + ".json"), c.json);
  }
  // A null title is stored as empty text, since the column is NOT NULL, while a null summary stays
  // NULL.
  write_file(data / "conversations/ok.json", R"({"id": "ok", "title": null, "summary": null})");
  LogCapture log;
  run_migration(engine, layout);
  // Counting restarts so that each file name meets the case it was written from.
  n = 0;
  for (const auto& c : cases) {
    EXPECT_THAT(log.text(), HasSubstr("Failed to migrate conversation bad" + std::to_string(n++) +
                                      ".json: " + c.reason));
  }
  EXPECT_THAT(log.text(), HasSubstr("  Migrated 1 conversations\n"));
  // The files whose messages failed keep the conversation row added before the failure
  // (the first adds "c", the later ones find it there).
  EXPECT_THAT(rows(engine, "SELECT id, title, summary FROM conversation ORDER BY id"),
              ElementsAre("c||NULL", "ok||NULL"));
  EXPECT_THAT(rows(engine, "SELECT count(*) FROM message"), ElementsAre("0"));
  EXPECT_TRUE(fs::exists(data / ".migrated_v2"));
}

TEST_F(MigrationV2, FailureLeavesNoMarkerAndTheNextStartFinishes) {
  // The message has no content field, yet it is imported: content may be absent, though a value of
  // the wrong type is refused.
  write_file(data / "conversations/c.json",
             R"({"id": "c1", "messages": [{"id": "m1", "role": "user"}]})");
  write_file(data / "soul/soul.md", "old soul");
  // With a plain file in this place, content/soul cannot be created and the folder step throws.
  // Conversations are imported before that, which is why m1 is found afterwards.
  write_file(data / "content", "a file where a folder belongs");
  EXPECT_THROW(run_migration(engine, layout), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(data / ".migrated_v2"));
  EXPECT_THAT(rows(engine, "SELECT id FROM message"), ElementsAre("m1"));  // committed stays

  fs::remove(data / "content");
  run_migration(engine, layout);
  EXPECT_TRUE(fs::exists(data / ".migrated_v2"));
  EXPECT_EQ(read_file(layout.soul_dir / "soul.md"), "old soul");
  // The second run reads c.json again and meets m1; the single row shows that it was left alone
  // and not inserted twice.
  EXPECT_THAT(rows(engine, "SELECT id FROM message"), ElementsAre("m1"));
}

TEST_F(MigrationV2, FoldersOutsideTheDataDirectoryAreIndexedByAbsolutePath) {
  const fs::path outside = dir.path() / "elsewhere";
  // The layout is changed before the run. A path inside the data directory would be stored
  // relative to it, but these two lie beside it and so keep their full path.
  layout.documents_dir = outside / "documents";
  layout.projects_dir = outside / "applications";
  write_file(layout.documents_dir / "a.txt", "a");
  write_file(layout.projects_dir / "app/main.c", "");
  // An empty object has no keys to import, but the file is enough of a sign of the old layout to
  // start the migration.
  write_file(data / "app_settings.json", "{}");
  run_migration(engine, layout);
  EXPECT_THAT(rows(engine, "SELECT file_path FROM document"),
              ElementsAre((layout.documents_dir / "a.txt").string()));
  EXPECT_THAT(rows(engine, "SELECT directory_path FROM project"),
              ElementsAre((layout.projects_dir / "app").string()));
}

TEST(MoveFolderContents, NeverReplacesAndCountsWhatMoved) {
  TempDir dir;
  const fs::path from = dir.path() / "old";
  const fs::path to = dir.path() / "new";
  EXPECT_EQ(move_folder_contents(from, to), 0);  // no old folder
  // The new folder is created only when there is an old one to move from.
  EXPECT_FALSE(fs::exists(to));

  write_file(from / "free.txt", "1");
  write_file(from / "taken.txt", "old");
  write_file(to / "taken.txt", "new");
  write_file(from / ".gitkeep", "");
  write_file(from / "fresh_dir/x.txt", "2");
  write_file(from / "merge/a.txt", "old a");
  write_file(from / "merge/deep/b.txt", "3");
  write_file(to / "merge/a.txt", "new a");
  // Here a folder meets a file of the same name. They cannot be merged, so the folder stays behind
  // with its contents; merge/inner below repeats this one level down.
  write_file(from / "blocked/c.txt", "4");
  write_file(to / "blocked", "a file in the folder's place");
  write_file(from / "merge/inner/d.txt", "5");
  write_file(to / "merge/inner", "a file in the way");

  // free.txt, fresh_dir (whole), merge/deep/b.txt
  EXPECT_EQ(move_folder_contents(from, to), 3);
  EXPECT_EQ(read_file(to / "free.txt"), "1");
  EXPECT_EQ(read_file(to / "taken.txt"), "new");
  EXPECT_EQ(read_file(from / "taken.txt"), "old");
  EXPECT_EQ(read_file(to / "fresh_dir/x.txt"), "2");
  EXPECT_EQ(read_file(to / "merge/a.txt"), "new a");
  EXPECT_EQ(read_file(from / "merge/a.txt"), "old a");
  EXPECT_EQ(read_file(to / "merge/deep/b.txt"), "3");
  // What could not move is still complete in the old folder, so a blocked entry loses nothing.
  EXPECT_TRUE(fs::exists(from / "blocked/c.txt"));
  EXPECT_TRUE(fs::exists(from / "merge/inner/d.txt"));
  EXPECT_TRUE(fs::exists(from / ".gitkeep"));
  EXPECT_FALSE(fs::exists(to / ".gitkeep"));
  EXPECT_TRUE(fs::is_directory(from));  // the old folder stays

  EXPECT_EQ(move_folder_contents(from, to), 0);  // nothing left that can move
}

}  // namespace
}  // namespace vexo::database
