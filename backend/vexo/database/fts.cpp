#include "vexo/database/fts.h"

#include <spdlog/spdlog.h>

#include "vexo/database/sqlite.h"

namespace vexo::database {

void init_fts_tables(const std::filesystem::path& data_dir) {
  Database db = Database::open(data_dir / kFtsDatabaseFileName, OpenOptions{.serialized = true});
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA busy_timeout=5000");
  db.exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS document_fts USING fts5("
      "path, filename, content, parent_dir, tokenize = 'porter unicode61');"
      "CREATE TABLE IF NOT EXISTS document_index_meta ("
      "path TEXT PRIMARY KEY, mtime_ns INTEGER, size INTEGER, indexed_at TEXT, "
      "content_type TEXT)");
  try {
    db.exec("ALTER TABLE document_index_meta ADD COLUMN has_description INTEGER DEFAULT 0");
  } catch (const SqliteError&) {
    // The column is there already.
  }
  db.exec(
      "CREATE TABLE IF NOT EXISTS document_embeddings ("
      "path TEXT PRIMARY KEY, embedding BLOB NOT NULL, dim INTEGER NOT NULL, "
      "model TEXT NOT NULL, created_at TEXT NOT NULL)");
  spdlog::debug("FTS5 tables initialized");
}

}  // namespace vexo::database
