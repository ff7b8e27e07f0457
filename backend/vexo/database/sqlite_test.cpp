/*
 * Exercises the SQLite layer against real database files in temporary folders: binding and reading
 * values, error reporting, transactions, table inspection, and the modes of the files on disk. The
 * fixture opens a database with default options; the tests of opening itself work without it and
 * create their own.
 */
#include "vexo/database/sqlite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/temp_dir.h"

namespace vexo::database {
namespace {

using ::testing::HasSubstr;
using halvo::testing::TempDir;
using halvo::testing::mode_of;

class SqliteTest : public ::testing::Test {
 protected:
  // Declared before `db` so that it is destroyed after it: the connection closes before the folder
  // is removed.
  TempDir dir;
  Database db = Database::open(dir.path() / "t.db");
};

TEST_F(SqliteTest, ValuesRoundTripThroughBoundParameters) {
  // Column `v` has no declared type, so SQLite stores each value in the type it was bound with,
  // which is what the typeof column reports.
  db.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v)");
  auto insert = db.prepare("INSERT INTO t (k, v) VALUES (?, ?)");
  auto select = db.prepare("SELECT v, typeof(v) FROM t WHERE k = ?");

  // A value that looks like SQL stays a value.
  const std::string injection = "x'); DROP TABLE t; --";
  // The length is given because the constructor would otherwise stop at the NUL and keep only "a".
  const std::string with_nul("a\0b", 3);
  insert.bind(1, "text").bind(2, injection).run();
  insert.reset();
  insert.bind(1, "nul").bind(2, with_nul).run();
  insert.reset();
  // Needs more than 32 bits, so a value cut to int on the way in or out would be noticed.
  insert.bind(1, "int").bind(2, std::int64_t{1} << 40).run();
  insert.reset();
  insert.bind(1, "double").bind(2, 2.5).run();
  insert.reset();
  insert.bind(1, "bool").bind(2, true).run();
  insert.reset();
  // An empty optional binds NULL, unlike an empty string.
  insert.bind(1, "none").bind(2, std::optional<std::string>{}).run();
  insert.reset();
  insert.bind(1, "empty_blob").bind_blob(2, {}).run();
  insert.reset();
  const std::byte bytes[] = {std::byte{0}, std::byte{0xff}};
  insert.bind(1, "blob").bind_blob(2, bytes).run();

  auto fetch = [&](const char* key) {
    // The previous fetch stopped on a row without running to the end, and SQLite refuses new
    // bindings until such a statement is reset.
    select.reset();
    select.bind(1, key);
    EXPECT_TRUE(select.step()) << key;
  };
  fetch("text");
  EXPECT_EQ(select.column_text(0), injection);
  fetch("nul");
  EXPECT_EQ(select.column_text(0), with_nul);
  fetch("int");
  EXPECT_EQ(select.column_int(0), std::int64_t{1} << 40);
  fetch("double");
  EXPECT_DOUBLE_EQ(select.column_double(0), 2.5);
  fetch("bool");
  EXPECT_EQ(select.column_int(0), 1);
  fetch("none");
  EXPECT_TRUE(select.column_is_null(0));
  EXPECT_EQ(select.column_optional_text(0), std::nullopt);
  fetch("empty_blob");
  EXPECT_EQ(select.column_text(1), "blob");  // empty, but not NULL
  EXPECT_TRUE(select.column_blob(0).empty());
  fetch("blob");
  EXPECT_EQ(select.column_blob(0), std::vector<std::byte>(std::begin(bytes), std::end(bytes)));
  EXPECT_TRUE(db.table_exists("t"));
}

TEST_F(SqliteTest, TimesKeepMicroseconds) {
  db.exec("CREATE TABLE t (at DATETIME)");
  const DbTime at = *parse_iso8601("2024-02-29T23:59:59.123456Z");
  db.prepare("INSERT INTO t VALUES (?)").bind(1, at).run();
  auto select = db.prepare("SELECT at FROM t");
  ASSERT_TRUE(select.step());
  // The stored form has a space in place of the T and no Z, and keeps all six digits of the
  // fraction.
  EXPECT_EQ(select.column_text(0), "2024-02-29 23:59:59.123456");
  EXPECT_EQ(select.column_time(0), at);
}

TEST_F(SqliteTest, FailedStepThrowsAndLeavesStatementReusable) {
  db.exec("CREATE TABLE t (k TEXT PRIMARY KEY)");
  auto insert = db.prepare("INSERT INTO t VALUES (?)");
  insert.bind(1, "a").run();
  insert.reset();
  // The same key again: binding succeeds, and the primary key is checked only when the statement
  // runs.
  insert.bind(1, "a");
  try {
    insert.run();
    FAIL() << "duplicate key accepted";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_CONSTRAINT);
    EXPECT_THAT(e.what(), HasSubstr("UNIQUE"));
  }
  // The failed step has already reset the statement; this call clears the old binding as well.
  insert.reset();
  insert.bind(1, "b").run();
  auto count = db.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.step());
  // The rows are "a" and "b"; the refused duplicate left nothing behind.
  EXPECT_EQ(count.column_int(0), 2);
}

TEST_F(SqliteTest, BadSqlIsAnError) {
  EXPECT_THROW(db.prepare("SELEC 1"), SqliteError);
  EXPECT_THROW(db.prepare("SELECT * FROM missing"), SqliteError);
  // Blank text is no syntax error for SQLite; prepare itself rejects it.
  EXPECT_THROW(db.prepare("   "), SqliteError);
  EXPECT_THROW(db.exec("CREATE TABLE"), SqliteError);
  // A second statement is refused, not silently dropped.
  db.exec("CREATE TABLE t (v)");
  EXPECT_THROW(db.prepare("INSERT INTO t VALUES (1); DELETE FROM t"), SqliteError);
  EXPECT_NO_THROW(db.prepare("INSERT INTO t VALUES (1);  \n"));
}

TEST_F(SqliteTest, TransactionCommitsOrRollsBack) {
  db.exec("CREATE TABLE t (v INTEGER)");
  {
    // Leaves the block while still active, so the destructor rolls the insert back.
    Transaction tx(db);
    db.exec("INSERT INTO t VALUES (1)");
  }  // not committed
  {
    Transaction tx(db);
    EXPECT_TRUE(db.in_transaction());
    db.exec("INSERT INTO t VALUES (2)");
    tx.commit();
    EXPECT_FALSE(tx.active());
  }
  EXPECT_FALSE(db.in_transaction());
  auto select = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(select.step());
  // Had the first insert survived, both values would be joined here as "1,2".
  EXPECT_EQ(select.column_text(0), "2");
}

TEST_F(SqliteTest, ColumnNamesOfATable) {
  db.exec("CREATE TABLE t (a TEXT, b INTEGER)");
  EXPECT_EQ(db.column_names("t"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(db.column_names("missing").empty());
  EXPECT_FALSE(db.table_exists("missing"));
}

TEST(SqliteOpen, MissingFolderIsAnError) {
  TempDir dir;
  EXPECT_THROW(Database::open(dir.path() / "no" / "such" / "t.db"), SqliteError);
  // The folder exists this time, but with `create` off the missing file is an error, and the
  // attempt must not leave one behind.
  EXPECT_THROW(Database::open(dir.path() / "t.db", OpenOptions{.create = false}), SqliteError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "t.db"));
}

TEST(SqliteOpen, OwnerOnlyFilesAndJournals) {
  TempDir dir;
  // With no mask in force, a mode of 0600 must come from the code under test and not from the
  // environment of the test run.
  const mode_t old_mask = ::umask(0);
  {
    Database db = Database::open(dir.path() / "t.db", OpenOptions{.owner_only = true});
    // The write in WAL mode brings the -wal and -shm files into being. They are checked inside the
    // block because SQLite normally deletes them when the last connection closes.
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v); INSERT INTO t VALUES (1)");
    EXPECT_EQ(mode_of(dir.path() / "t.db"), 0600);
    EXPECT_EQ(mode_of(dir.path() / "t.db-wal"), 0600);
    EXPECT_EQ(mode_of(dir.path() / "t.db-shm"), 0600);
  }
  // A file made readable by others is narrowed when it is opened again.
  ::chmod((dir.path() / "t.db").c_str(), 0644);
  Database again = Database::open(dir.path() / "t.db", OpenOptions{.owner_only = true});
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir.path() / "t.db"), 0600);
  auto select = again.prepare("SELECT v FROM t");
  ASSERT_TRUE(select.step());
  // The row is still there, so narrowing the mode did not replace the file.
  EXPECT_EQ(select.column_int(0), 1);
}

}  // namespace
}  // namespace vexo::database
