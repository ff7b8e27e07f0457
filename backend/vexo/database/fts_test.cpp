/*
 * Checks the local document index against real files and a real SQLite database in a temporary
 * folder. The fixture opens the index in that folder, tests write files and index them, and the
 * results are read back through search, metadata and direct row counts. The index calls take no
 * database argument, so init_fts_tables must run first to point them at the test's folder. The two
 * legacy tests instead build older database files by hand before that call and then look at what
 * it made of them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "vexo/database/fts.h"
#include "vexo/database/sqlite.h"

namespace vexo::database {
namespace {

namespace fs = std::filesystem;
using halvo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives -1 when the query yields no row, so that a failed lookup cannot pass for a count of 0.
std::int64_t count_rows(Database& db, const char* sql) {
  auto q = db.prepare(sql);
  return q.step() ? q.column_int(0) : -1;
}

std::vector<std::string> hit_paths(std::string_view query) {
  std::vector<std::string> out;
  for (const auto& h : fts::search_fts(query)) out.push_back(h.path);
  return out;
}

class FtsIndex : public ::testing::Test {
 protected:
  void SetUp() override { init_fts_tables(dir.path()); }
  // Writes a real file because index_file records nothing for a path whose status cannot be read.
  // The default text makes it one byte long.
  std::string file(const std::string& rel, const std::string& text = "x") {
    const fs::path p = dir.path() / rel;
    fs::create_directories(p.parent_path());
    halvo::testing::write_file(p, text);
    return p.string();
  }
  TempDir dir;
};

TEST_F(FtsIndex, PrefixWordsMatchTextNameAndFolderWithTheSnippet) {
  std::string long_text = "Annual Reports";
  // Makes 62 words in all, more than the 40 of kSnippetTokens, so the snippet has to be cut and
  // must end in an ellipsis.
  for (int i = 0; i < 60; ++i) long_text += " filler" + std::to_string(i);
  const auto by_text = file("a/notes.txt");
  const auto by_name = file("b/Annual Reports 2024.txt");
  const auto by_folder = file("Annual Reports/c.txt");
  const auto other = file("d/other.txt");
  fts::index_file(by_text, long_text);
  fts::index_file(by_name, "");
  fts::index_file(by_folder, "");
  fts::index_file(other, "nothing of note");

  const auto hits = fts::search_fts("annual rep");
  std::vector<std::string> paths;
  for (const auto& h : hits) paths.push_back(h.path);
  // The order is left open: the three hits match in different columns, and their ranking is not
  // what is checked here.
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre(by_text, by_name, by_folder));
  for (const auto& h : hits) {
    if (h.path != by_text) continue;
    // The query becomes two quoted prefixes, so "rep" matches "Reports" and the whole word is
    // marked, not just its first letters.
    EXPECT_TRUE(h.snippet.starts_with("<b>Annual</b> <b>Reports</b> filler0")) << h.snippet;
    EXPECT_TRUE(h.snippet.ends_with("…")) << h.snippet;
    EXPECT_EQ(h.filename, "notes.txt");
    EXPECT_EQ(h.parent_dir, "a");
    EXPECT_EQ(h.content_type, "document");
    EXPECT_GT(h.mtime_ns, 0);
    // The size is that of the file on disk, the single "x", not the length of the text handed to
    // index_file.
    EXPECT_EQ(h.size, 1);
  }
}

TEST_F(FtsIndex, BlankQueriesFindNothingAndOperatorsAreWords) {
  EXPECT_EQ(fts::match_expression(" \t\n "), "");
  // A quote inside a word is doubled and the word quoted again, and a typed star lands inside the
  // quotes, where it is no operator.
  EXPECT_EQ(fts::match_expression("a \"b\" c*"), "\"a\"* \"\"\"b\"\"\"* \"c*\"*");
  const auto p = file("q.txt");
  fts::index_file(p, "cats OR dogs NEAR the barn, NOT a path: cats with stars");
  EXPECT_TRUE(fts::search_fts("   ").empty());
  // Raw, these would be FTS5 operators, column filters or syntax errors. As quoted words they
  // match since the text holds each word; "path:cats" becomes the phrase "path cats", which stands
  // there side by side.
  for (const char* q : {"\"cats\"", "cats*", "cats OR", "NEAR( barn", "dogs NOT", "path:cats"}) {
    EXPECT_THAT(hit_paths(q), ElementsAre(p)) << q;
  }
  // All words must match: "cats" is in the text, but "zebra" is not.
  EXPECT_TRUE(fts::search_fts("cats zebra").empty());
}

TEST_F(FtsIndex, ReplaceRemoveStalenessAndCount) {
  const auto p = file("twice \"quoted\".txt");
  fts::index_file(p, "first version");
  // An FTS5 table has no unique key, so a plain second insert would leave two rows and "first"
  // would still be found.
  fts::index_file(p, "second version", "document", true);
  EXPECT_THAT(hit_paths("version"), ElementsAre(p));
  EXPECT_TRUE(fts::search_fts("first").empty());
  EXPECT_EQ(fts::read_content(p), "second version");
  EXPECT_TRUE(fts::read_meta(p)->has_description);
  EXPECT_EQ(fts::get_indexed_count(), 1);
  EXPECT_FALSE(fts::is_stale(p));

  fts::index_file((dir.path() / "missing.txt").string(), "never written");
  EXPECT_EQ(fts::get_indexed_count(), 1);
  EXPECT_TRUE(fts::is_stale((dir.path() / "missing.txt").string()));

  {
    // The inner scope gives the lock back before remove_file, which takes it itself; the mutex is
    // not re-entrant.
    std::lock_guard lock(fts::db_write_lock());
    fts::writer()
        .prepare("INSERT INTO document_embeddings VALUES (?, x'00000000', 1, 'm', 'now')")
        .bind(1, p)
        .run();
  }
  // The file goes before its rows do, which shows that removal works from the path alone.
  fs::remove(p);
  EXPECT_TRUE(fts::is_stale(p));
  fts::remove_file(p);
  fts::remove_file("/never/indexed.txt");
  // A second connection sees only committed rows, so these counts also prove that the removal was
  // committed.
  Database db = Database::open(dir.path() / "vexo-fts.db");
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM document_fts"), 0);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM document_index_meta"), 0);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM document_embeddings"), 0);
}

TEST_F(FtsIndex, RemovingAFolderDropsOnlyThePathsBelowIt) {
  const auto inside = file("keep/gone/a.txt");
  const auto deeper = file("keep/gone/sub/b.txt");
  // This path begins with the same characters as the removed folder, so a bare text prefix without
  // the separator would wrongly drop it.
  const auto sibling = file("keep/gone-not/c.txt");
  for (const auto& p : {inside, deeper, sibling}) fts::index_file(p, "word");
  fts::remove_below((dir.path() / "keep/gone").string());
  EXPECT_THAT(hit_paths("word"), ElementsAre(sibling));
}

TEST(FtsLegacy, MovesTheThreeTablesOutOfTheMainDatabaseOnce) {
  TempDir dir;
  {
    Database old = Database::open(dir.path() / "vexo.db");
    // The old metadata table has no has_description column, so the copied row must read as false.
    // The file /old/a.png is not created by the test; the time 5 can only come from the copied
    // row.
    old.exec(
        "CREATE TABLE settings (k TEXT);"
        "CREATE TABLE document_index_meta (path TEXT PRIMARY KEY, mtime_ns INTEGER, size "
        "INTEGER, indexed_at TEXT, content_type TEXT);"
        "INSERT INTO document_index_meta VALUES ('/old/a.png', 5, 7, 't', 'image');"
        "CREATE TABLE document_embeddings (path TEXT PRIMARY KEY, embedding BLOB NOT NULL, dim "
        "INTEGER NOT NULL, model TEXT NOT NULL, created_at TEXT NOT NULL);"
        "INSERT INTO document_embeddings VALUES ('/old/a.png', x'0000803f', 1, 'm', 't');"
        "CREATE VIRTUAL TABLE document_fts USING fts5(path, filename, content, parent_dir);"
        "INSERT INTO document_fts VALUES ('/old/a.png', 'a.png', 'sunset harbour', 'old')");
  }
  halvo::testing::LogCapture log;
  init_fts_tables(dir.path());
  EXPECT_THAT(log.text(), HasSubstr("FTS migration: copied legacy tables out of vexo.db {"));
  EXPECT_THAT(hit_paths("harbour"), ElementsAre("/old/a.png"));
  const auto meta = fts::read_meta("/old/a.png");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->mtime_ns, 5);
  EXPECT_FALSE(meta->has_description);
  Database fresh = Database::open(dir.path() / "vexo-fts.db");
  EXPECT_EQ(count_rows(fresh, "SELECT count(*) FROM document_embeddings"), 1);
  {
    Database old = Database::open(dir.path() / "vexo.db");
    // Only the three index tables leave the main database; unrelated ones stay.
    EXPECT_TRUE(old.table_exists("settings"));
    EXPECT_FALSE(old.table_exists("document_fts"));
    EXPECT_FALSE(old.table_exists("document_index_meta"));
    EXPECT_FALSE(old.table_exists("document_embeddings"));
    // Tables that come back later are not moved again: the new file exists.
    old.exec("CREATE TABLE document_index_meta (path TEXT PRIMARY KEY)");
  }
  init_fts_tables(dir.path());
  Database old = Database::open(dir.path() / "vexo.db");
  EXPECT_TRUE(old.table_exists("document_index_meta"));
}

TEST(FtsLegacy, AnIndexWithoutPrefixIndexesIsCopiedOnceIntoTheNewTable) {
  TempDir dir;
  {
    Database db = Database::open(dir.path() / "vexo-fts.db");
    db.exec(
        "CREATE VIRTUAL TABLE document_fts USING fts5(path, filename, content, parent_dir, "
        "tokenize = 'porter unicode61');"
        "INSERT INTO document_fts VALUES ('/d/r.txt', 'r.txt', 'quarterly figures', 'd')");
  }
  init_fts_tables(dir.path());
  EXPECT_THAT(hit_paths("q"), ElementsAre("/d/r.txt"));
  Database db = Database::open(dir.path() / "vexo-fts.db");
  auto q = db.prepare("SELECT sql FROM sqlite_master WHERE name = 'document_fts'");
  ASSERT_TRUE(q.step());
  // Prefix queries work in FTS5 even without a prefix index, so the hit above proves only that the
  // row survived; the stored SQL proves that the table was rebuilt.
  EXPECT_THAT(q.column_text(0), HasSubstr("prefix"));
  EXPECT_FALSE(db.table_exists("document_fts_unprefixed"));
}

}  // namespace
}  // namespace vexo::database
