/*
 * Runs the database layer against real SQLite files, each test in a temporary directory of its
 * own, so that file modes, journals and replacement on disk can be checked besides query results.
 * A test typically builds an Engine on that directory, calls init_db to create the tables, then
 * borrows sessions from it. Work done in a session counts only after commit, so a second session
 * shows what was kept. One helper writes through the plain SQLite C interface, so that the engine
 * meets a file it did not make.
 */
#include "vexo/database/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "vexo/database/conversations.h"
#include "vexo/database/schema.h"
#include "testing/temp_dir.h"
#include "testing/log_capture.h"

namespace vexo::database {
namespace {

namespace fs = std::filesystem;
using halvo::testing::LogCapture;
using halvo::testing::mode_of;
using halvo::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::int64_t count(Session& session, const char* sql) {
  auto stmt = session.prepare(sql);
  EXPECT_TRUE(stmt.step());
  return stmt.column_int(0);
}

std::string pragma(Session& session, const char* sql) {
  auto stmt = session.prepare(sql);
  EXPECT_TRUE(stmt.step());
  return stmt.column_text(0);
}

// A database file whose last transaction sits only in its write-ahead log, as an earlier
// version leaves it after a crash.
void make_database_with_wal_only_row(const fs::path& file, const char* value) {
  sqlite3* db = nullptr;
  // A failed ASSERT returns from this helper only; the calling test records the failure and goes
  // on.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "CREATE TABLE appsetting (key TEXT NOT NULL, value TEXT NOT NULL, "
                         "PRIMARY KEY (key))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO appsetting VALUES ('theme', ?)", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, value, -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  // The last connection to close normally checkpoints the log and deletes it. Without this switch
  // the row would end up in the main file and the check below for the "-wal" file would fail.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close(db);
  ASSERT_TRUE(fs::exists(file.string() + "-wal"));
}

std::string theme_of(Engine& engine) {
  Session s = engine.session();
  auto stmt = s.prepare("SELECT value FROM appsetting WHERE key = 'theme'");
  return stmt.step() ? stmt.column_text(0) : "";
}

TEST(Engine, ConnectionsUseWalAndTheBusyTimeout) {
  TempDir dir;
  Engine engine(dir.path());
  Session session = engine.session();
  EXPECT_EQ(pragma(session, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma(session, "PRAGMA busy_timeout"), "5000");
  // Zero means SQLite enforces no references and runs no cascades on these connections, so
  // dependent rows have to be deleted explicitly.
  EXPECT_EQ(pragma(session, "PRAGMA foreign_keys"), "0");
}

TEST(Engine, DatabaseAndJournalsAreOwnerOnly) {
  TempDir dir;
  // With this mask a file created in the ordinary way stays readable by group and others, so the
  // modes expected below need a stricter request. The mask is process-wide and is put back
  // afterwards.
  const mode_t old_mask = ::umask(022);
  Engine engine(dir.path());
  init_db(engine);
  // The session stays open through the checks: closing the last connection would normally remove
  // the "-wal" and "-shm" files.
  Session session = engine.session();
  session.prepare("INSERT INTO appsetting VALUES ('halvo_access_token', 'secret')").run();
  session.commit();
  ::umask(old_mask);
  EXPECT_EQ(mode_of(engine.database_file()), 0600);
  EXPECT_EQ(mode_of(dir.path() / "vexo.db-wal"), 0600);
  EXPECT_EQ(mode_of(dir.path() / "vexo.db-shm"), 0600);
}

TEST(Engine, LegacyFileIsAdoptedWithItsWriteAheadLog) {
  TempDir dir;
  // The theme lies only in the log, so "light" can be found below only if the log was carried over
  // too.
  make_database_with_wal_only_row(dir.path() / "kessa.db", "light");
  Engine engine(dir.path());
  init_db(engine);
  EXPECT_EQ(theme_of(engine), "light");
  EXPECT_FALSE(fs::exists(dir.path() / "kessa.db"));
  EXPECT_FALSE(fs::exists(dir.path() / "kessa.db-wal"));
}

TEST(Engine, LegacyFileIsLeftAloneWhenBothExist) {
  TempDir dir;
  make_database_with_wal_only_row(dir.path() / "kessa.db", "old");
  make_database_with_wal_only_row(dir.path() / "vexo.db", "current");
  const std::string legacy_bytes = halvo::testing::read_file(dir.path() / "kessa.db");
  Engine engine(dir.path());
  init_db(engine);
  EXPECT_EQ(theme_of(engine), "current");
  EXPECT_EQ(halvo::testing::read_file(dir.path() / "kessa.db"), legacy_bytes);
  EXPECT_TRUE(fs::exists(dir.path() / "kessa.db-wal"));
}

TEST(Engine, SessionsCommitOrRollBackAndReuseConnections) {
  TempDir dir;
  Engine engine(dir.path());
  init_db(engine);
  const char* insert = "INSERT INTO appsetting VALUES ('theme', '\"dark\"')";
  {
    Session s = engine.session();
    s.prepare(insert).run();
    EXPECT_TRUE(s.database().in_transaction());  // the write opened a transaction
  }                                              // closed without commit
  EXPECT_EQ(theme_of(engine), "");
  {
    Session writer = engine.session();
    writer.prepare(insert).run();
    Session reader = engine.session();  // a second connection at the same time
    // Under the write-ahead log an open write does not block a reader, which sees the last
    // committed state: 0 rows now, 1 after the commit.
    EXPECT_EQ(count(reader, "SELECT count(*) FROM appsetting"), 0);
    writer.commit();
    EXPECT_EQ(count(reader, "SELECT count(*) FROM appsetting"), 1);
  }
  // Writer and reader were open together, so two connections came back to the pool; lending one
  // leaves 1, and its return makes 2 again.
  EXPECT_EQ(engine.idle_connections(), 2u);
  {
    Session a = engine.session();
    EXPECT_EQ(engine.idle_connections(), 1u);
  }
  EXPECT_EQ(engine.idle_connections(), 2u);
}

TEST(Engine, BeginOpensTheTransactionAtOnce) {
  TempDir dir;
  Engine engine(dir.path());
  init_db(engine);
  // No statement has run yet, unlike with session(), where the first write opened the transaction.
  Session tx = engine.begin();
  EXPECT_TRUE(tx.database().in_transaction());
  tx.prepare("INSERT INTO appsetting VALUES ('k', 'v')").run();
  tx.commit();
  // tx still holds its connection, so this count comes from a second one and proves the commit.
  Session s = engine.session();
  EXPECT_EQ(count(s, "SELECT count(*) FROM appsetting"), 1);
}

TEST(Engine, DisposeClosesConnectionsAndTheNextSessionOpensTheNewFile) {
  TempDir dir;
  Engine engine(dir.path());
  init_db(engine);
  // This keeps one connection out of the pool, so the idle session needs a second, which alone is
  // counted after its block.
  Session held = engine.session();
  { Session idle = engine.session(); }
  EXPECT_EQ(engine.idle_connections(), 1u);
  engine.dispose();
  EXPECT_EQ(engine.idle_connections(), 0u);
  {
    Session lent_before = std::move(held);
  }  // a connection of before the dispose is closed, not pooled
  EXPECT_EQ(engine.idle_connections(), 0u);

  // The file is replaced (as a backup import does); the next session sees the new one.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // The main file has to go because the helper's CREATE TABLE would fail on an existing table,
    // the side files because they describe the old database.
    fs::remove(dir.path() / (std::string("vexo.db") + suffix));
  }
  make_database_with_wal_only_row(dir.path() / "vexo.db", "imported");
  EXPECT_EQ(theme_of(engine), "imported");
}

TEST(InitDb, FailsWhenTheDatabaseCannotBeCreated) {
  TempDir dir;
  Engine engine(dir.path() / "missing");
  EXPECT_THROW(init_db(engine), SqliteError);
}

TEST(InitDb, CreatesTheFullTextIndexBesideTheDatabase) {
  TempDir dir;
  Engine engine(dir.path());
  init_db(engine);
  Database fts = Database::open(dir.path() / "vexo-fts.db", OpenOptions{.create = false});
  for (const char* table : {"document_fts", "document_index_meta", "document_embeddings"}) {
    EXPECT_TRUE(fts.table_exists(table)) << table;
  }
  EXPECT_THAT(fts.column_names("document_fts"),
              ::testing::ElementsAre("path", "filename", "content", "parent_dir"));
  EXPECT_THAT(fts.column_names("document_index_meta"), ::testing::Contains("has_description"));
  // Stemming stores "Reports" as "report", and the query word goes through the same step, so the
  // two meet.
  fts.exec("INSERT INTO document_fts VALUES ('/d/r.txt', 'r.txt', 'Annual Reports', 'd')");
  auto hit = fts.prepare("SELECT path FROM document_fts WHERE document_fts MATCH ?");
  hit.bind(1, "\"report\"");  // the porter stemmer is on
  EXPECT_TRUE(hit.step());

  LogCapture log;
  init_db(engine);  // a second time changes nothing and says nothing above debug
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("warning")));
}

TEST(InitDb, FullTextFailureIsLoggedNotFatal) {
  TempDir dir;
  fs::create_directory(dir.path() / "vexo-fts.db");  // cannot be opened as a database
  Engine engine(dir.path());
  LogCapture log;
  init_db(engine);
  EXPECT_THAT(log.text(), HasSubstr("warning: FTS5 table initialization failed: "));
  Session s = engine.session();
  // Counts every table of the main database, so it fails for a missing table as well as for one
  // too many.
  EXPECT_EQ(count(s, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"),
            std::int64_t(kTableNames.size()));
}

TEST(Conversations, DeletingAConversationDeletesItsMessagesOnly) {
  TempDir dir;
  Engine engine(dir.path());
  init_db(engine);
  Session s = engine.session();
  s.database().exec(
      "INSERT INTO conversation VALUES ('c1', '', '2024-01-01 00:00:00', '2024-01-01 00:00:00', "
      "NULL, NULL), ('c2', '', '2024-01-01 00:00:00', '2024-01-01 00:00:00', NULL, NULL);"
      "INSERT INTO message (id, conversation_id, role, content, timestamp) VALUES "
      "('m1', 'c1', 'user', '', '2024-01-01 00:00:00'), "
      "('m2', 'c1', 'assistant', '', '2024-01-01 00:00:00'), "
      "('m3', 'c2', 'user', '', '2024-01-01 00:00:00')");
  EXPECT_TRUE(delete_conversation(s, "c1"));
  EXPECT_FALSE(delete_conversation(s, "no-such-id"));
  s.commit();
  EXPECT_EQ(count(s, "SELECT count(*) FROM conversation"), 1);
  EXPECT_EQ(pragma(s, "SELECT group_concat(id) FROM message"), "m3");
}

TEST(Conversations, ContextPinsAreUniqueAndNeedAnExistingContext) {
  TempDir dir;
  Engine engine(dir.path());
  init_db(engine);
  Session s = engine.session();
  s.database().exec(
      "INSERT INTO context_entry VALUES "
      "('k1', 'Alpha', '', '2024-01-01 00:00:00', '2024-01-01 00:00:00'), "
      "('k2', 'Beta', '', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
  // No conversation row exists in this test, so a pin needs only its context. k2 is pinned before
  // k1, and the list keeps that order, which is neither that of ids nor of names.
  EXPECT_TRUE(pin_context(s, "c1", "k2"));
  EXPECT_TRUE(pin_context(s, "c1", "k1"));
  EXPECT_TRUE(pin_context(s, "c1", "k2"));  // once only
  EXPECT_TRUE(pin_context(s, "c2", "k1"));
  EXPECT_FALSE(pin_context(s, "c1", "nope"));
  s.commit();
  auto names = [&](std::string_view conversation) {
    std::string out;
    for (const auto& p : pinned_contexts(s, conversation)) out += p.id + "=" + p.name + ";";
    return out;
  };
  EXPECT_EQ(names("c1"), "k2=Beta;k1=Alpha;");
  unpin_context(s, "c1", "k2");
  unpin_context(s, "c1", "absent");
  EXPECT_EQ(names("c1"), "k1=Alpha;");
  unpin_all_contexts(s, "c1");
  s.commit();
  EXPECT_EQ(names("c1"), "");
  EXPECT_EQ(names("c2"), "k1=Alpha;");
}

}  // namespace
}  // namespace vexo::database

namespace vexo::database {
namespace {

TEST(QuickCheck, DamagedFilesAreReportedAndLeftAsTheyAre) {
  TempDir dir;
  const fs::path good = dir.path() / "good" / "vexo.db";
  fs::create_directories(good.parent_path());
  {
    // The block ends session and engine before the file is copied: closing the last connection
    // normally brings the log into the main file, and only that file is copied.
    Engine engine(good.parent_path());
    init_db(engine);
    auto s = engine.session();
    // 200 values of 500 bytes make about 100,000 bytes, so the file reaches well past the part
    // overwritten below.
    for (int i = 0; i < 200; ++i)
      s.prepare("INSERT INTO appsetting (key, value) VALUES (?, ?)")
          .bind(1, "k" + std::to_string(i))
          .bind(2, std::string(500, 'v'))
          .run();
    s.commit();
  }
  EXPECT_EQ(quick_check(good), std::nullopt);
  EXPECT_EQ(quick_check(dir.path() / "missing.db"), std::nullopt);

  const fs::path text = dir.path() / "text.db";
  { std::ofstream(text) << "this is a text file, long enough to look like a header or not"; }
  EXPECT_THAT(quick_check(text).value_or(""), HasSubstr("not a database"));

  // Garbage over the pages after the first: the header still reads, the tree does not.
  const fs::path torn = dir.path() / "torn.db";
  fs::copy_file(good, torn);
  {
    // Opening with both in and out does not truncate the file, so the first page survives.
    std::fstream f(torn, std::ios::in | std::ios::out | std::ios::binary);
    // Bytes 4096 to 36863 are overwritten, pages 2 to 9 at SQLite's default page size.
    f.seekp(4096);
    const std::string junk(8 * 4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // Taken after the damage is done, so a difference later can come only from quick_check.
  const auto before = fs::last_write_time(torn);
  const auto size = fs::file_size(torn);
  EXPECT_TRUE(quick_check(torn).has_value());
  EXPECT_EQ(fs::last_write_time(torn), before);
  EXPECT_EQ(fs::file_size(torn), size);
  EXPECT_FALSE(fs::exists(dir.path() / "torn.db-wal"));
}

}  // namespace
}  // namespace vexo::database
