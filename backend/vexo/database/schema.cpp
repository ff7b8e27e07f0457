/*
 * Brings a database to the current schema in two passes, each in its own transaction. The first
 * creates the tables that are missing from a fixed list; the second tries to add later columns and
 * takes an existing column as done. A new database has those columns from the first pass, so the
 * second finds nothing to add, while an older table is skipped by the first and completed by the
 * second. The order matters, because adding a column to a table that does not exist fails and is
 * logged.
 */
#include "vexo/database/schema.h"

#include <spdlog/spdlog.h>

#include <string>

namespace vexo::database {

namespace {

// The name has to equal the one inside the create text. It is what create_tables looks up, so with
// a different name the table would seem missing at each start and its CREATE would fail from the
// second start on. Nothing here is owned: the pointers refer to string literals, and the array
// behind each index list lives as long as kTables because the entries are aggregate-initialized. A
// constructor taking the list would end that.
struct TableDefinition {
  std::string_view name;
  const char* create;
  // Indexes made together with the table.
  std::initializer_list<const char*> indexes;
};

// Defaults are filled in by the code that makes a row; the statements carry none. Times
// are DATETIME columns holding the text of db_time.h. Foreign keys are declared for the
// record only: enforcement stays off.
const TableDefinition kTables[] = {
    {"conversation",
     "CREATE TABLE conversation (\n"
     "  id TEXT NOT NULL,\n"
     "  title TEXT NOT NULL,\n"
     "  created_at DATETIME NOT NULL,\n"
     "  updated_at DATETIME NOT NULL,\n"
     "  summary TEXT,\n"
     "  project_id TEXT,\n"
     "  PRIMARY KEY (id)\n"
     ")",
     {}},
    {"message",
     "CREATE TABLE message (\n"
     "  id TEXT NOT NULL,\n"
     "  conversation_id TEXT NOT NULL,\n"
     "  role TEXT NOT NULL,\n"
     "  content TEXT NOT NULL,\n"
     "  timestamp DATETIME NOT NULL,\n"
     "  snapshot_hash TEXT,\n"
     "  PRIMARY KEY (id),\n"
     "  FOREIGN KEY (conversation_id) REFERENCES conversation (id)\n"
     ")",
     {"CREATE INDEX ix_message_conversation_id ON message (conversation_id)"}},
    {"appsetting",
     "CREATE TABLE appsetting (\n"
     "  key TEXT NOT NULL,\n"
     "  value TEXT NOT NULL,\n"
     "  PRIMARY KEY (key)\n"
     ")",
     {}},
    {"memory",
     "CREATE TABLE memory (\n"
     "  id INTEGER NOT NULL,\n"
     "  category TEXT NOT NULL,\n"
     "  file_path TEXT NOT NULL,\n"
     "  title TEXT NOT NULL,\n"
     "  updated_at DATETIME NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  UNIQUE (category)\n"
     ")",
     {}},
    {"skill",
     "CREATE TABLE skill (\n"
     "  id INTEGER NOT NULL,\n"
     "  name TEXT NOT NULL,\n"
     "  tier TEXT NOT NULL,\n"
     "  file_path TEXT NOT NULL,\n"
     "  description TEXT NOT NULL,\n"
     "  updated_at DATETIME NOT NULL,\n"
     "  PRIMARY KEY (id)\n"
     ")",
     {}},
    {"project",
     "CREATE TABLE project (\n"
     "  id INTEGER NOT NULL,\n"
     "  name TEXT NOT NULL,\n"
     "  directory_path TEXT NOT NULL,\n"
     "  description TEXT NOT NULL,\n"
     "  project_type TEXT NOT NULL,\n"
     "  infra_metadata TEXT NOT NULL,\n"
     "  created_at DATETIME NOT NULL,\n"
     "  updated_at DATETIME NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  UNIQUE (name)\n"
     ")",
     {}},
    {"document",
     "CREATE TABLE document (\n"
     "  id INTEGER NOT NULL,\n"
     "  name TEXT NOT NULL,\n"
     "  file_path TEXT NOT NULL,\n"
     "  doc_type TEXT NOT NULL,\n"
     "  created_at DATETIME NOT NULL,\n"
     "  PRIMARY KEY (id)\n"
     ")",
     {}},
    {"projectitem",
     "CREATE TABLE projectitem (\n"
     "  id TEXT NOT NULL,\n"
     "  project_name TEXT NOT NULL,\n"
     "  collection TEXT NOT NULL,\n"
     "  data TEXT NOT NULL,\n"
     "  created_at DATETIME NOT NULL,\n"
     "  updated_at DATETIME NOT NULL,\n"
     "  PRIMARY KEY (id)\n"
     ")",
     {"CREATE INDEX ix_projectitem_project_name ON projectitem (project_name)",
      "CREATE INDEX ix_projectitem_collection ON projectitem (collection)"}},
    {"useraction",
     "CREATE TABLE useraction (\n"
     "  id TEXT NOT NULL,\n"
     "  title TEXT NOT NULL,\n"
     "  prompt TEXT NOT NULL,\n"
     "  icon TEXT,\n"
     "  sort_order INTEGER NOT NULL,\n"
     "  created_at DATETIME NOT NULL,\n"
     "  PRIMARY KEY (id)\n"
     ")",
     {}},
    {"context_entry",
     "CREATE TABLE context_entry (\n"
     "  id TEXT NOT NULL,\n"
     "  name TEXT NOT NULL,\n"
     "  description TEXT NOT NULL,\n"
     "  created_at DATETIME NOT NULL,\n"
     "  updated_at DATETIME NOT NULL,\n"
     "  PRIMARY KEY (id)\n"
     ")",
     {}},
    {"context_source",
     "CREATE TABLE context_source (\n"
     "  id TEXT NOT NULL,\n"
     "  context_id TEXT NOT NULL,\n"
     "  source_type TEXT NOT NULL,\n"
     "  source_ref TEXT NOT NULL,\n"
     "  display_name TEXT NOT NULL,\n"
     "  status TEXT NOT NULL,\n"
     "  error TEXT,\n"
     "  char_count INTEGER NOT NULL,\n"
     "  chunk_count INTEGER NOT NULL,\n"
     "  created_at DATETIME NOT NULL,\n"
     "  updated_at DATETIME NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  FOREIGN KEY (context_id) REFERENCES context_entry (id)\n"
     ")",
     {"CREATE INDEX ix_context_source_context_id ON context_source (context_id)"}},
    {"context_chunk",
     "CREATE TABLE context_chunk (\n"
     "  id TEXT NOT NULL,\n"
     "  context_id TEXT NOT NULL,\n"
     "  source_id TEXT NOT NULL,\n"
     "  chunk_index INTEGER NOT NULL,\n"
     "  text TEXT NOT NULL,\n"
     "  embedding BLOB NOT NULL,\n"
     "  dim INTEGER NOT NULL,\n"
     "  model TEXT NOT NULL,\n"
     "  created_at DATETIME NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  FOREIGN KEY (context_id) REFERENCES context_entry (id),\n"
     "  FOREIGN KEY (source_id) REFERENCES context_source (id)\n"
     ")",
     {"CREATE INDEX ix_context_chunk_context_id ON context_chunk (context_id)",
      "CREATE INDEX ix_context_chunk_source_id ON context_chunk (source_id)"}},
    {"conversation_context",
     "CREATE TABLE conversation_context (\n"
     "  conversation_id TEXT NOT NULL,\n"
     "  context_id TEXT NOT NULL,\n"
     "  attached_at DATETIME NOT NULL,\n"
     "  PRIMARY KEY (conversation_id, context_id),\n"
     "  FOREIGN KEY (context_id) REFERENCES context_entry (id)\n"
     ")",
     {"CREATE INDEX ix_conversation_context_conversation_id ON conversation_context "
      "(conversation_id)",
      "CREATE INDEX ix_conversation_context_context_id ON conversation_context (context_id)"}},
};

// This compares the counts only, 13 and 13. A new table has to go into both lists; that the names
// agree is checked in schema_test.cpp.
static_assert(std::size(kTables) == kTableNames.size());

// In this order, at every start.
const char* const kColumnMigrations[] = {
    "ALTER TABLE message ADD COLUMN snapshot_hash TEXT",
    "ALTER TABLE project ADD COLUMN project_type TEXT DEFAULT ''",
    "ALTER TABLE project ADD COLUMN infra_metadata TEXT DEFAULT ''",
};

// SQLite reports an existing column with its general error code 1, which a missing table gives as
// well ("no such table: project"). Only the message tells them apart, so this relies on what()
// beginning with SQLite's own text.
bool is_duplicate_column(const SqliteError& error) {
  return error.primary_code() == 1 /* SQLITE_ERROR */ &&
         std::string_view(error.what()).starts_with("duplicate column name");
}

}  // namespace

// An exception from a statement leaves before the commit, so success means that every missing
// table and its indexes went in together.
void create_tables(Database& db) {
  Transaction tx(db);
  for (const auto& table : kTables) {
    // The skip covers the indexes too: one added later to the list of an existing table reaches
    // new databases only. New columns likewise need a statement in kColumnMigrations besides the
    // change in kTables.
    if (db.table_exists(table.name)) continue;
    db.exec(table.create);
    for (const char* index : table.indexes) db.exec(index);
  }
  tx.commit();
}

void run_column_migrations(Database& db) {
  Transaction tx(db);
  // Rows that exist already read '' in the two project columns and NULL in snapshot_hash. An
  // upgraded table is not identical to a new one: project_type and infra_metadata may be null
  // there and have a default, while kTables declares them NOT NULL without one.
  for (const char* statement : kColumnMigrations) {
    // The try sits inside the loop so that one failure does not keep the later statements from
    // running. In SQLite such an error undoes the failed statement alone and leaves the
    // transaction open.
    try {
      db.exec(statement);
    } catch (const SqliteError& error) {
      // On an up-to-date database each of the statements ends here, at every start, so logging
      // this case would fill the log with warnings about nothing.
      if (!is_duplicate_column(error)) {
        spdlog::warn("Migration failed for '{}': {}", statement, error.what());
      }
    }
  }
  // Reached after logged failures as well, so the columns that could be added are kept.
  tx.commit();
}

}  // namespace vexo::database
