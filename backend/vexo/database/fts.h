// The local document index: vexo-fts.db beside the main database, with its three tables
// (document_fts, document_index_meta, document_embeddings), one writer connection under the
// write lock, reader connections of their own, and the index operations.
//
// Every operation blocks on SQLite (and a writer on the write lock): call it from the blocking
// pool or the watcher thread, never from the event loop. Thread: any.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexo::database {

class Database;

inline constexpr std::string_view kFtsDatabaseFileName = "vexo-fts.db";
inline constexpr int kSnippetTokens = 40;

// Opens data_dir/vexo-fts.db, creating the file and its tables when missing and, on the file's
// first creation, moving the index tables of an older vexo.db into it. Called again with the
// same folder it keeps the open file (a file deleted meanwhile is made anew). Throws on failure.
void init_fts_tables(const std::filesystem::path& data_dir);

namespace fts {

// The process-wide write lock of the index file: every writer holds it around its statements
// and their commit. Not re-entrant: a holder must not call index_file or remove_file.
std::mutex& db_write_lock();
// The writer connection; use it only while holding db_write_lock.
Database& writer();
// Runs `read` on a reader connection of its own (WAL: it reads while a write runs).
void with_reader(const std::function<void(Database&)>& read);

struct Hit {
  std::string path;
  std::string filename;
  std::string snippet;
  std::string parent_dir;
  double rank = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string content_type = "document";
  bool has_description = false;
};

struct Meta {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::string content_type;
  bool has_description = false;
};

// A file to write: its text (empty for files without any) and kind.
struct Entry {
  std::string path;
  std::string content;
  std::string content_type = "document";
  bool has_description = false;
};

// Inserts or replaces the file's full-text and metadata rows (its vector is left alone);
// nothing when the file's status cannot be read.
void index_file(const std::string& path, const std::string& content,
                const std::string& content_type = "document", bool has_description = false);
// The same for several files in one transaction; how many were written.
int index_files(const std::vector<Entry>& entries);
// Deletes the path's rows from the three tables; an unknown path is no error.
void remove_file(const std::string& path);
// Deletes the rows of every path below `folder` (a folder deleted or moved away).
void remove_below(const std::string& folder);
// True when the file has no metadata row or its modification time changed (or it is gone).
bool is_stale(const std::string& path);
// Every path of the metadata table with its recorded modification time, read at once: what a
// walk compares against instead of one is_stale query per file.
std::unordered_map<std::string, std::int64_t> indexed_mtimes();
std::int64_t get_indexed_count();
std::optional<Meta> read_meta(const std::string& path);
// The full-text content of the path's row, if it has one.
std::optional<std::string> read_content(const std::string& path);
// The FTS5 expression of a user's query: every word a quoted prefix; empty for no word.
std::string match_expression(std::string_view query);
// Best first; an expression the engine refuses gives no hits.
std::vector<Hit> search_fts(std::string_view query, int limit = 20);

// The file's modification time in nanoseconds and its size; nothing when unreadable.
std::optional<std::pair<std::int64_t, std::int64_t>> file_status(const std::string& path);
// "YYYY-MM-DDTHH:MM:SSZ" of now.
std::string utc_stamp();

}  // namespace fts
}  // namespace vexo::database
