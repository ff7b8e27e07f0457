/*
 * Checks that creating the tables and then adding columns gives the full schema on an empty
 * database, on an older one and on one that is already current. Each test opens its own database
 * file in a temporary folder, and all but the one about failing statements run both steps through
 * create_and_migrate. Results are read back from sqlite_master and from the captured log, where
 * silence means that no column statement failed for an unexpected reason.
 */
#include "vexo/database/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/temp_dir.h"
#include "testing/log_capture.h"

namespace vexo::database {
namespace {

using halvo::testing::LogCapture;
using halvo::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Lists the objects of one type, "table" or "index". The name filter drops what SQLite makes for
// itself, such as the automatic index behind UNIQUE (category), which would otherwise appear among
// the declared ones.
std::vector<std::string> names_of(Database& db, const char* type) {
  auto stmt = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  // Parameters count from 1, while result columns count from 0.
  stmt.bind(1, type);
  std::vector<std::string> names;
  while (stmt.step()) names.push_back(stmt.column_text(0));
  return names;
}

// Every schema statement, to tell whether a run changed anything.
std::string schema_dump(Database& db) {
  // Automatic indexes have a null sql column, so coalesce turns it into empty text. The fixed
  // order makes two dumps comparable as strings.
  auto stmt = db.prepare("SELECT type, name, coalesce(sql, '') FROM sqlite_master ORDER BY name");
  std::string dump;
  while (stmt.step()) {
    dump += stmt.column_text(0) + " " + stmt.column_text(1) + ": " + stmt.column_text(2) + "\n";
  }
  return dump;
}

// db is declared after dir because it opens a file in it, and for the same reason it is closed
// before the folder goes away.
class SchemaTest : public ::testing::Test {
 protected:
  TempDir dir;
  Database db = Database::open(dir.path() / "vexo.db");

  // Tables come first: on an empty database the column statements would otherwise find no table
  // and log warnings.
  void create_and_migrate() {
    create_tables(db);
    run_column_migrations(db);
  }
};

TEST_F(SchemaTest, FreshDatabaseGetsEveryTableAndIndexQuietly) {
  LogCapture log;
  create_and_migrate();
  std::vector<std::string> expected(kTableNames.begin(), kTableNames.end());
  // kTableNames is in creation order, while names_of returns the names sorted, so the expected
  // list is sorted to match.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_of(db, "table"), expected);
  EXPECT_EQ(names_of(db, "index"),
            (std::vector<std::string>{
                "ix_context_chunk_context_id", "ix_context_chunk_source_id",
                "ix_context_source_context_id", "ix_conversation_context_context_id",
                "ix_conversation_context_conversation_id", "ix_message_conversation_id",
                "ix_projectitem_collection", "ix_projectitem_project_name"}));
  // The three column migrations meet columns that exist: no log line.
  EXPECT_THAT(log.text(), IsEmpty());
  // Both steps have to end the transaction they opened, or later work on this connection would run
  // inside it.
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(SchemaTest, SecondRunChangesNothing) {
  create_and_migrate();
  const std::string before = schema_dump(db);
  LogCapture log;
  create_and_migrate();
  // SQLite rewrites the stored CREATE text when a column is added, so equal dumps show that no
  // table was altered.
  EXPECT_EQ(schema_dump(db), before);
  EXPECT_THAT(log.text(), IsEmpty());
}

// A database of an earlier version: message without snapshot_hash, project without
// project_type and infra_metadata, both holding rows.
TEST_F(SchemaTest, OlderDatabaseGainsTheMissingColumns) {
  // The VARCHAR types are those of the older tables. They stay as they are, since create_tables
  // skips a table by its name without comparing its columns.
  db.exec(
      "CREATE TABLE conversation (id VARCHAR NOT NULL, title VARCHAR NOT NULL, "
      "created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, summary VARCHAR, "
      "project_id VARCHAR, PRIMARY KEY (id));"
      "CREATE TABLE message (id VARCHAR NOT NULL, conversation_id VARCHAR NOT NULL, "
      "role VARCHAR NOT NULL, content VARCHAR NOT NULL, timestamp DATETIME NOT NULL, "
      "PRIMARY KEY (id));"
      "CREATE TABLE project (id INTEGER NOT NULL, name VARCHAR NOT NULL, "
      "directory_path VARCHAR NOT NULL, description VARCHAR NOT NULL, "
      "created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id), "
      "UNIQUE (name));"
      "INSERT INTO conversation VALUES ('c1', 'Old', '2023-01-01 00:00:00.000000', "
      "'2023-01-01 00:00:00.000000', NULL, NULL);"
      "INSERT INTO message VALUES ('m1', 'c1', 'user', 'hello', '2023-01-01 00:00:00.000000');"
      "INSERT INTO project VALUES (1, 'site', 'workspace/applications/site', '', "
      "'2023-01-01 00:00:00.000000', '2023-01-01 00:00:00.000000');");

  LogCapture log;
  create_and_migrate();
  EXPECT_THAT(log.text(), IsEmpty());
  EXPECT_THAT(db.column_names("message"), ::testing::Contains("snapshot_hash"));
  EXPECT_THAT(db.column_names("project"),
              ::testing::IsSupersetOf({"project_type", "infra_metadata"}));
  // The tables that were missing exist now; the old ones kept their rows.
  EXPECT_EQ(names_of(db, "table").size(), kTableNames.size());
  auto message = db.prepare("SELECT content, snapshot_hash FROM message WHERE id = 'm1'");
  ASSERT_TRUE(message.step());
  EXPECT_EQ(message.column_text(0), "hello");
  // snapshot_hash is added without a default, so a row from before the change reads NULL.
  EXPECT_TRUE(message.column_is_null(1));
  auto project = db.prepare("SELECT project_type, infra_metadata FROM project WHERE id = 1");
  ASSERT_TRUE(project.step());
  // Null is tested apart from the text because the two differ here: DEFAULT '' gives existing rows
  // an empty text, not NULL.
  EXPECT_FALSE(project.column_is_null(0));
  EXPECT_EQ(project.column_text(0), "");
  EXPECT_EQ(project.column_text(1), "");

  const std::string after_first = schema_dump(db);
  // The columns added a moment ago now count as existing, so an upgraded database has to pass
  // through both steps unchanged like a new one.
  create_and_migrate();
  EXPECT_EQ(schema_dump(db), after_first);
}

TEST_F(SchemaTest, OtherMigrationFailuresAreLoggedAndTheRestRuns) {
  // No project table at all: its two statements fail for another reason than an existing
  // column; the message statement still runs.
  db.exec(
      "CREATE TABLE message (id TEXT NOT NULL, conversation_id TEXT NOT NULL, role TEXT NOT NULL,"
      " content TEXT NOT NULL, timestamp DATETIME NOT NULL, PRIMARY KEY (id))");
  LogCapture log;
  // Called without create_tables, which would have made the project table and so removed the
  // failure under test.
  run_column_migrations(db);
  EXPECT_THAT(db.column_names("message"), ::testing::Contains("snapshot_hash"));
  // Three quotes end this text: two belong to DEFAULT '' and the third closes the quoted statement
  // in the log line.
  EXPECT_THAT(log.text(),
              HasSubstr("warning: Migration failed for 'ALTER TABLE project ADD COLUMN project_type "
                        "TEXT DEFAULT '''"));
  EXPECT_THAT(log.text(), HasSubstr("'ALTER TABLE project ADD COLUMN infra_metadata TEXT DEFAULT "
                                    "''': no such table: project"));
}

TEST_F(SchemaTest, UniqueKeysAndUnenforcedForeignKeys) {
  create_and_migrate();
  const char* now = "2024-01-01 00:00:00.000000";
  auto memory = db.prepare(
      "INSERT INTO memory (category, file_path, title, updated_at) VALUES (?, '', '', ?)");
  memory.bind(1, "soul").bind(2, now).run();
  // SQLite refuses new bindings on a statement that has been stepped until it is reset.
  memory.reset();
  // The same category again, so the second insert breaks UNIQUE (category).
  memory.bind(1, "soul").bind(2, now);
  EXPECT_THROW(memory.run(), SqliteError);

  auto project = db.prepare(
      "INSERT INTO project (name, directory_path, description, project_type, infra_metadata, "
      "created_at, updated_at) VALUES (?, '', '', '', '', ?, ?)");
  project.bind(1, "site").bind(2, now).bind(3, now).run();
  // The insert names no id. An INTEGER primary key stands for SQLite's rowid, so the first row of
  // the empty table gets 1 in spite of NOT NULL.
  EXPECT_EQ(db.last_insert_rowid(), 1);  // ids are assigned by the database
  project.reset();
  project.bind(1, "site").bind(2, now).bind(3, now);
  EXPECT_THROW(project.run(), SqliteError);

  // Foreign keys are declared, not enforced.
  db.exec(
      "INSERT INTO message (id, conversation_id, role, content, timestamp) VALUES "
      "('m1', 'no-such-conversation', 'user', '', '2024-01-01 00:00:00.000000')");
  // Columns without a "may be null" are NOT NULL.
  try {
    // content is left out and has no default, so it would be NULL. The conversation 'c' does not
    // exist either, but the insert above shows that this is accepted, so the missing content is
    // the only cause.
    db.exec(
        "INSERT INTO message (id, conversation_id, role, timestamp) VALUES "
        "('m2', 'c', 'user', '2024-01-01 00:00:00.000000')");
    FAIL() << "a message without content was accepted";
  } catch (const SqliteError& e) {
    // The primary code covers all kinds of constraint; it does not say which one was broken.
    EXPECT_EQ(e.primary_code(), SQLITE_CONSTRAINT);
  }
}

}  // namespace
}  // namespace vexo::database
