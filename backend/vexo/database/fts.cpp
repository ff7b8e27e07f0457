/*
 * Keeps a full-text index of files in an SQLite database of its own, with three tables linked by
 * path: the searchable text, the file facts behind it, and embeddings. One process-wide IndexFile
 * holds a single write connection, used under write_mutex, and a pool of read connections lent out
 * by with_reader. Opening creates or upgrades the tables and, for a new file, copies rows out of
 * vexo.db. Indexing writes text and facts in one transaction, and a search turns the user's words
 * into quoted prefix terms.
 */
#include "vexo/database/fts.h"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <map>
#include <memory>

#include "vexo/config/settings.h"
#include "vexo/database/sqlite.h"

namespace vexo::database {

namespace fs = std::filesystem;

namespace {

// Every query word is a prefix query, so the table keeps prefix indexes of one to three
// characters: a one-letter word then reads one index entry instead of every term.
constexpr const char* kCreateFts =
    "CREATE VIRTUAL TABLE IF NOT EXISTS document_fts USING fts5("
    "path, filename, content, parent_dir, tokenize = 'porter unicode61', prefix = '1 2 3')";

// pool_mutex covers the free readers, the generation and the file name that with_reader copies; it
// is not held while a query runs.
struct IndexFile {
  std::mutex open_mutex;  // the first opening and a reopening
  std::mutex write_mutex;
  fs::path file;
  ino_t inode = 0;
  std::unique_ptr<Database> writer;
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Database>> readers;  // free reader connections
  std::uint64_t generation = 0;                     // bumped when the file is reopened
  std::atomic<bool> is_open{false};
};

IndexFile& index() {
  static IndexFile* f = new IndexFile;  // used by the watcher thread until the process ends
  return *f;
}

Database open_connection(const fs::path& file) {
  Database db = Database::open(file, OpenOptions{.serialized = true});
  db.exec("PRAGMA busy_timeout=5000");
  // With the write-ahead log, readers go on during a write and see the last committed state.
  db.exec("PRAGMA journal_mode=WAL");
  // An index that rebuilds itself: a lost last transaction costs a re-read, not data.
  db.exec("PRAGMA synchronous=NORMAL");
  return db;
}

// SQLite keeps the text of the CREATE statement, so an older table shows itself by the missing
// word "prefix". An absent table gives false too, which is why ensure_tables asks for existence
// first.
bool fts_has_prefix_indexes(Database& db) {
  auto q = db.prepare("SELECT sql FROM sqlite_master WHERE name = 'document_fts'");
  return q.step() && q.column_text(0).find("prefix") != std::string::npos;
}

void ensure_tables(Database& db) {
  if (db.table_exists("document_fts") && !fts_has_prefix_indexes(db)) {
    // A file made before the prefix indexes: its rows move once into the new table.
    Transaction t(db);
    // The rename has to come first: kCreateFts says IF NOT EXISTS and would do nothing while the
    // old table has the name. All steps commit together.
    db.exec("ALTER TABLE document_fts RENAME TO document_fts_unprefixed");
    db.exec(kCreateFts);
    db.exec(
        "INSERT INTO document_fts (path, filename, content, parent_dir) "
        "SELECT path, filename, content, parent_dir FROM document_fts_unprefixed;"
        "DROP TABLE document_fts_unprefixed");
    t.commit();
  }
  db.exec(kCreateFts);
  db.exec(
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
}

// Older builds kept the three index tables inside vexo.db: copy their rows out, then drop them.
void move_legacy_tables(const fs::path& data_dir, Database& target) {
  // Rows are committed to the target before the old tables are dropped, so a stop in between
  // leaves them in both places rather than in neither. A failure is logged and opening goes on.
  const fs::path legacy = data_dir / "vexo.db";
  std::error_code ec;
  if (!fs::exists(legacy, ec)) return;
  try {
    Database old = Database::open(legacy, OpenOptions{.create = false});
    old.exec("PRAGMA busy_timeout=3000");
    std::vector<std::string> names;
    {
      auto q = old.prepare("SELECT name FROM sqlite_master WHERE type IN ('table', 'view')");
      while (q.step()) names.push_back(q.column_text(0));
    }
    auto has = [&](std::string_view n) {
      return std::find(names.begin(), names.end(), n) != names.end();
    };
    // seen lists the tables to drop, empty ones included; copied only feeds the log line.
    std::vector<std::string> seen;
    std::map<std::string, std::int64_t> copied;
    {
      Transaction t(target);
      if (has("document_index_meta")) {
        // The old table may have fewer columns, for example no has_description. Only known ones
        // that it has are copied, and the target's defaults fill the rest.
        const auto columns = old.column_names("document_index_meta");
        static const std::vector<std::string> known = {
            "path", "mtime_ns", "size", "indexed_at", "content_type", "has_description"};
        std::vector<std::string> cols;
        for (const auto& c : columns)
          if (std::find(known.begin(), known.end(), c) != known.end()) cols.push_back(c);
        if (!cols.empty()) {
          // Column names come from the fixed list above, never from the file as such.
          std::string list, marks;
          for (std::size_t i = 0; i < cols.size(); ++i) {
            list += (i ? ", " : "") + cols[i];
            marks += i ? ", ?" : "?";
          }
          auto read = old.prepare("SELECT " + list + " FROM document_index_meta");
          // OR IGNORE keeps the first row of a repeated path; changes() is then 0, so n counts
          // only rows that went in.
          auto write = target.prepare("INSERT OR IGNORE INTO document_index_meta (" + list +
                                      ") VALUES (" + marks + ")");
          std::int64_t n = 0;
          while (read.step()) {
            for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
              if (read.column_is_null(i)) {
                write.bind_null(i + 1);
              } else if (cols[i] == "mtime_ns" || cols[i] == "size" ||
                         cols[i] == "has_description") {
                write.bind(i + 1, read.column_int(i));
              } else {
                write.bind(i + 1, read.column_text(i));
              }
            }
            write.run();
            // SQLite accepts new bindings only after a reset.
            write.reset();
            n += target.changes();
          }
          copied["document_index_meta"] = n;
        }
        seen.push_back("document_index_meta");
      }
      if (has("document_embeddings")) {
        auto read =
            old.prepare("SELECT path, embedding, dim, model, created_at FROM document_embeddings");
        auto write = target.prepare(
            "INSERT OR IGNORE INTO document_embeddings (path, embedding, dim, model, created_at) "
            "VALUES (?, ?, ?, ?, ?)");
        std::int64_t n = 0;
        while (read.step()) {
          const auto blob = read.column_blob(1);
          write.bind(1, read.column_text(0)).bind_blob(2, blob).bind(3, read.column_int(2));
          write.bind(4, read.column_text(3)).bind(5, read.column_text(4));
          write.run();
          write.reset();
          n += target.changes();
        }
        copied["document_embeddings"] = n;
        seen.push_back("document_embeddings");
      }
      if (has("document_fts")) {
        auto read = old.prepare("SELECT path, filename, content, parent_dir FROM document_fts");
        auto write = target.prepare(
            "INSERT INTO document_fts (path, filename, content, parent_dir) VALUES (?, ?, ?, ?)");
        std::int64_t n = 0;
        while (read.step()) {
          for (int i = 0; i < 4; ++i) write.bind(i + 1, read.column_text(i));
          write.run();
          write.reset();
          ++n;
        }
        copied["document_fts"] = n;
        seen.push_back("document_fts");
      }
      t.commit();
    }
    std::int64_t total = 0;
    for (const auto& [_, n] : copied) total += n;
    if (total > 0) {
      std::string m = "{";
      // The map is sorted by name, so the text reads like {'document_embeddings': 3,
      // 'document_fts': 5}; the last brace comes from the log format.
      for (const auto& [name, n] : copied)
        m += (m.size() > 1 ? ", '" : "'") + name + "': " + std::to_string(n);
      spdlog::info("FTS migration: copied legacy tables out of vexo.db {}}}", m);
    }
    for (const auto& name : seen) {
      try {
        old.exec(("DROP TABLE IF EXISTS " + name).c_str());
      } catch (const std::exception& e) {
        spdlog::debug("FTS migration: could not drop {}: {}", name, e.what());
      }
    }
  } catch (const std::exception& e) {
    spdlog::warn("FTS migration failed (indexer will rebuild): {}", e.what());
  }
}

// The result 0 stands for a file that cannot be examined; open_locked then opens anew.
ino_t inode_of(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Opens (or reopens) the index file of `data_dir`. Under open_mutex.
void open_locked(IndexFile& f, const fs::path& data_dir) {
  const fs::path file = data_dir / kFtsDatabaseFileName;
  // The same path is not enough: after a replacement the open connection would go on using the old
  // file. Only an unchanged inode lets it stay, and then the tables are just ensured again.
  if (f.writer && f.file == file && f.inode != 0 && inode_of(file) == f.inode) {
    std::lock_guard write(f.write_mutex);
    ensure_tables(*f.writer);
    return;
  }
  std::error_code ec;
  // Asked before open_connection, which creates the file.
  const bool first_creation = !fs::exists(file, ec);
  // The new connection is prepared outside f, so an exception up to here leaves the previous one
  // in place.
  auto db = std::make_unique<Database>(open_connection(file));
  ensure_tables(*db);
  if (first_creation) move_legacy_tables(data_dir, *db);
  std::lock_guard write(f.write_mutex);
  std::lock_guard pool(f.pool_mutex);
  f.writer = std::move(db);
  f.file = file;
  f.inode = inode_of(file);
  // Free readers belong to the old file and are closed here; lent ones meet a different generation
  // on return and are closed by with_reader.
  f.readers.clear();
  ++f.generation;
  // Set last, because opened() tests this flag without the lock and then uses the other fields.
  f.is_open = true;
}

IndexFile& opened() {
  IndexFile& f = index();
  // The flag is tested again under the lock, since another thread may have finished opening
  // meanwhile. The configured directory matters only if init_fts_tables has not already opened
  // one.
  if (!f.is_open) {
    std::lock_guard lock(f.open_mutex);
    if (!f.is_open) open_locked(f, config::settings().DATA_DIR);
  }
  return f;
}

// The expression that finds a path's full-text rows through the index: the path as a phrase
// of the `path` column (the caller compares the text exactly). FTS5 indexes only MATCH and
// rowid, so `path = ?` alone reads the whole table.
std::string path_phrase(const std::string& path) {
  // A double quote inside an FTS5 string is written twice. "/d/r.txt" becomes path : "/d/r.txt",
  // which looks for the words d, r and txt in a row; "/d/r/txt" has the same words, hence the
  // exact comparison.
  std::string q = "path : \"";
  for (char c : path) {
    if (c == '"') q += '"';
    q += c;
  }
  q += '"';
  return q;
}

// A path of ASCII punctuation only yields no words, so its phrase would match nothing; callers
// then read the whole table instead.
bool has_token_characters(const std::string& path) {
  for (unsigned char c : path)
    if (std::isalnum(c) || c >= 0x80) return true;
  return false;
}

void delete_fts_rows(Database& db, const std::string& path) {
  if (has_token_characters(path)) {
    auto del = db.prepare(
        "DELETE FROM document_fts WHERE rowid IN (SELECT rowid FROM document_fts "
        "WHERE document_fts MATCH ? AND path = ?)");
    del.bind(1, path_phrase(path)).bind(2, path).run();
  } else {
    db.prepare("DELETE FROM document_fts WHERE path = ?").bind(1, path).run();
  }
}

// st holds the modification time in nanoseconds, then the size. Expects the caller's transaction,
// so that text and facts change together.
void write_entry(Database& db, const fts::Entry& e, const std::pair<std::int64_t, std::int64_t>& st,
                 const std::string& stamp) {
  // A file seen before has its rows replaced; a new one (most of a first scan) costs no lookup
  // in the full-text table, whose path terms every row shares.
  auto known = db.prepare("SELECT 1 FROM document_index_meta WHERE path = ?");
  known.bind(1, e.path);
  if (known.step()) {
    delete_fts_rows(db, e.path);
    db.prepare("DELETE FROM document_index_meta WHERE path = ?").bind(1, e.path).run();
  }
  // For "/d/r.txt" the filename is "r.txt" and parent_dir is "d", the last folder name only.
  const fs::path p(e.path);
  db.prepare(
        "INSERT INTO document_fts (path, filename, content, parent_dir) VALUES (?, ?, ?, ?)")
      .bind(1, e.path)
      .bind(2, p.filename().string())
      .bind(3, e.content)
      .bind(4, p.parent_path().filename().string())
      .run();
  db.prepare(
        "INSERT INTO document_index_meta (path, mtime_ns, size, indexed_at, content_type, "
        "has_description) VALUES (?, ?, ?, ?, ?, ?)")
      .bind(1, e.path)
      .bind(2, st.first)
      .bind(3, st.second)
      .bind(4, stamp)
      .bind(5, e.content_type)
      .bind(6, e.has_description ? 1 : 0)
      .run();
}

// Runs under the caller's lock and transaction. Unlike the replacement in write_entry, it deletes
// the embedding too.
void remove_locked(Database& db, const std::string& path) {
  delete_fts_rows(db, path);
  db.prepare("DELETE FROM document_index_meta WHERE path = ?").bind(1, path).run();
  db.prepare("DELETE FROM document_embeddings WHERE path = ?").bind(1, path).run();
}

}  // namespace

// A repeated call keeps the connection while the same file is in place, and opens a new one after
// a replacement.
void init_fts_tables(const fs::path& data_dir) {
  IndexFile& f = index();
  std::lock_guard lock(f.open_mutex);
  open_locked(f, data_dir);
  spdlog::debug("FTS5 tables initialized");
}

namespace fts {

// Callers hold this for as long as they use writer(), whose one connection is shared. index_files,
// remove_file and remove_below lock it themselves and it is not recursive, so they must not be
// called with it held.
std::mutex& db_write_lock() { return index().write_mutex; }

Database& writer() { return *opened().writer; }

// Lends a connection for one call. The callback runs without pool_mutex, so queries can go side by
// side, each on its own connection. Its statements must not outlive it, and if it throws, the
// connection is closed instead of pooled.
void with_reader(const std::function<void(Database&)>& read) {
  IndexFile& f = opened();
  std::unique_ptr<Database> db;
  fs::path file;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(f.pool_mutex);
    file = f.file;
    generation = f.generation;
    if (!f.readers.empty()) {
      db = std::move(f.readers.back());
      f.readers.pop_back();
    }
  }
  if (!db) {
    db = std::make_unique<Database>(open_connection(file));
    // A reader keeps 32 MB of pages between queries (SQLite's default is 2 MB): a short prefix's
    // posting lists span far more than that, and were read from the file again for every query.
    db->exec("PRAGMA cache_size=-32768");
  }
  read(*db);
  std::lock_guard lock(f.pool_mutex);
  // An open transaction would hand the next borrower an old snapshot.
  if (generation == f.generation && !db->in_transaction()) f.readers.push_back(std::move(db));
}

// The time is in whole nanoseconds, so 2 s and 5 ns give 2000000005.
std::optional<std::pair<std::int64_t, std::int64_t>> file_status(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return std::pair{ns, static_cast<std::int64_t>(st.st_size)};
}

std::string utc_stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void index_file(const std::string& path, const std::string& content,
                const std::string& content_type, bool has_description) {
  index_files({Entry{path, content, content_type, has_description}});
}

// One transaction and one stamp cover the batch. A file whose status cannot be read is skipped and
// not counted, so the result can be smaller than entries.size().
int index_files(const std::vector<Entry>& entries) {
  const std::string stamp = utc_stamp();
  std::lock_guard lock(db_write_lock());
  Database& db = writer();
  Transaction t(db);
  int n = 0;
  for (const auto& e : entries) {
    const auto st = file_status(e.path);
    if (!st) continue;
    write_entry(db, e, *st, stamp);
    ++n;
  }
  t.commit();
  return n;
}

void remove_file(const std::string& path) {
  std::lock_guard lock(db_write_lock());
  Database& db = writer();
  Transaction t(db);
  remove_locked(db, path);
  t.commit();
}

void remove_below(const std::string& folder) {
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // For the folder "/d" the range holds just the paths that begin with "/d/": "/d-old" sorts
  // before it and "/d0" is its excluded end. Unlike LIKE, it needs no escaping of % and _.
  const std::string low = base + "/", high = base + "0";  // '0' follows '/'
  std::lock_guard lock(db_write_lock());
  Database& db = writer();
  // The paths are gathered first, so that no row is deleted while the query still reads the table.
  std::vector<std::string> paths;
  {
    auto q = db.prepare("SELECT path FROM document_index_meta WHERE path >= ? AND path < ?");
    q.bind(1, low).bind(2, high);
    while (q.step()) paths.push_back(q.column_text(0));
  }
  if (paths.empty()) return;
  Transaction t(db);
  for (const auto& p : paths) remove_locked(db, p);
  t.commit();
}

std::optional<Meta> read_meta(const std::string& path) {
  std::optional<Meta> out;
  with_reader([&](Database& db) {
    auto q = db.prepare(
        "SELECT mtime_ns, size, content_type, has_description FROM document_index_meta "
        "WHERE path = ?");
    q.bind(1, path);
    if (q.step()) {
      out = Meta{q.column_int(0), q.column_int(1), q.column_text(2), q.column_int(3) != 0};
    }
  });
  return out;
}

std::optional<std::string> read_content(const std::string& path) {
  std::optional<std::string> out;
  with_reader([&](Database& db) {
    if (has_token_characters(path)) {
      auto q =
          db.prepare("SELECT content FROM document_fts WHERE document_fts MATCH ? AND path = ?");
      q.bind(1, path_phrase(path)).bind(2, path);
      if (q.step()) out = q.column_text(0);
    } else {
      auto q = db.prepare("SELECT content FROM document_fts WHERE path = ?");
      q.bind(1, path);
      if (q.step()) out = q.column_text(0);
    }
  });
  return out;
}

// Unknown, vanished and changed files count as stale. An earlier time counts as a change too, as
// when an older copy is restored; the size is not compared.
bool is_stale(const std::string& path) {
  const auto meta = read_meta(path);
  if (!meta) return true;
  const auto st = file_status(path);
  return !st || st->first != meta->mtime_ns;
}

std::unordered_map<std::string, std::int64_t> indexed_mtimes() {
  std::unordered_map<std::string, std::int64_t> out;
  with_reader([&](Database& db) {
    auto q = db.prepare("SELECT path, mtime_ns FROM document_index_meta");
    while (q.step()) out.emplace(q.column_text(0), q.column_int(1));
  });
  return out;
}

std::int64_t get_indexed_count() {
  std::int64_t n = 0;
  with_reader([&](Database& db) {
    auto q = db.prepare("SELECT count(*) FROM document_index_meta");
    if (q.step()) n = q.column_int(0);
  });
  return n;
}

// Each blank-separated word becomes a quoted prefix term, so operators such as AND or - in user
// text lose their meaning; terms side by side must all match. The query say "hi" becomes "say"*
// """hi"""*. Blank input gives an empty string, which search_fts answers without a query.
std::string match_expression(std::string_view query) {
  std::string doubled;
  for (char c : query) {
    if (c == '"') doubled += '"';
    doubled += c;
  }
  std::string out;
  std::size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < doubled.size()) {
    while (i < doubled.size() && blank(doubled[i])) ++i;
    const std::size_t start = i;
    while (i < doubled.size() && !blank(doubled[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out += '"';
      out.append(doubled, start, i - start);
      out += "\"*";
    }
  }
  return out;
}

std::vector<Hit> search_fts(std::string_view query, int limit) {
  const std::string expr = match_expression(query);
  std::vector<Hit> hits;
  if (expr.empty()) return hits;
  try {
    with_reader([&](Database& db) {
      // The limit works in the inner query, so facts are looked up for the chosen hits alone. A
      // better match has a lower rank, hence the ascending order, repeated outside because a join
      // promises none. The left join keeps a hit without a facts row; those fields then stay
      // unset.
      auto q = db.prepare(
          "SELECT f.path, f.filename, f.snip, f.parent_dir, f.rank, m.size, m.mtime_ns, "
          "m.content_type, m.has_description FROM ("
          "SELECT path, filename, snippet(document_fts, 2, '<b>', '</b>', '…', 40) AS snip, "
          "parent_dir, rank FROM document_fts WHERE document_fts MATCH ? ORDER BY rank LIMIT ?"
          ") AS f LEFT JOIN document_index_meta AS m ON m.path = f.path ORDER BY f.rank");
      q.bind(1, expr).bind(2, limit);
      while (q.step()) {
        Hit h;
        h.path = q.column_text(0);
        h.filename = q.column_text(1);
        h.snippet = q.column_text(2);
        h.parent_dir = q.column_text(3);
        h.rank = q.column_double(4);
        if (!q.column_is_null(5)) h.size = q.column_int(5);
        if (!q.column_is_null(6)) h.mtime_ns = q.column_int(6);
        if (!q.column_is_null(7)) h.content_type = q.column_text(7);
        if (!q.column_is_null(8)) h.has_description = q.column_int(8) != 0;
        hits.push_back(std::move(h));
      }
    });
  } catch (const SqliteError& e) {
    spdlog::debug("FTS query failed for {}: {}", expr, e.what());
    // A step can fail after some hits were read; the caller then gets none rather than a part.
    hits.clear();
  }
  return hits;
}

}  // namespace fts
}  // namespace vexo::database
