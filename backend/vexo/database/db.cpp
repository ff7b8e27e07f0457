#include "vexo/database/db.h"

#include <sqlite3.h>

#include <spdlog/spdlog.h>

#include <string>
#include <system_error>
#include <utility>

#include "vexo/database/fts.h"
#include "vexo/database/schema.h"

namespace vexo::database {

namespace fs = std::filesystem;

// ---- Session ----

Session::Session(Engine* engine, std::unique_ptr<Database> db, std::uint64_t generation)
    : engine_(engine), db_(std::move(db)), generation_(generation) {}

Session::Session(Session&& other) noexcept
    : engine_(std::exchange(other.engine_, nullptr)),
      db_(std::move(other.db_)),
      generation_(other.generation_) {}

Session::~Session() { close(); }

void Session::close() noexcept {
  if (!db_) return;
  if (db_->in_transaction()) {
    try {
      db_->exec("ROLLBACK");
    } catch (const std::exception& e) {
      // The connection's state is unknown: do not hand it to the next session.
      spdlog::warn("Database session rollback failed: {}", e.what());
      db_.reset();
      return;
    }
  }
  if (engine_) engine_->give_back(std::move(db_), generation_);
  db_.reset();
}

Statement Session::prepare(std::string_view sql) {
  Statement stmt = db_->prepare(sql);
  if (!stmt.read_only() && !db_->in_transaction()) db_->exec("BEGIN IMMEDIATE");
  return stmt;
}

void Session::commit() {
  if (db_->in_transaction()) db_->exec("COMMIT");
}

void Session::rollback() {
  if (db_->in_transaction()) db_->exec("ROLLBACK");
}

// ---- Engine ----

Engine::Engine(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

Engine::~Engine() { dispose(); }

void adopt_legacy_database_file(const fs::path& data_dir) {
  const fs::path current = data_dir / kDatabaseFileName;
  const fs::path legacy = data_dir / kLegacyDatabaseFileName;
  std::error_code ec;
  if (fs::exists(current, ec) || !fs::exists(legacy, ec)) return;
  // The write-ahead log may hold committed transactions that are not in the main file yet:
  // it moves with it (first, so that an interrupted move is finished by the next start).
  for (const char* suffix : {"-wal", "-journal"}) {
    const fs::path side(legacy.string() + suffix);
    if (fs::exists(side, ec)) fs::rename(side, fs::path(current.string() + suffix));
  }
  fs::remove(fs::path(legacy.string() + "-shm"), ec);
  fs::rename(legacy, current);
  spdlog::info("Renamed {} to {}", legacy.string(), current.string());
}

std::unique_ptr<Database> Engine::open_connection() {
  {
    std::lock_guard lock(mutex_);
    if (!legacy_name_checked_) {
      adopt_legacy_database_file(data_dir_);
      legacy_name_checked_ = true;
    }
  }
  // The file holds the account tokens: owner only.
  auto db = std::make_unique<Database>(
      Database::open(database_file(), OpenOptions{.create = true, .owner_only = true}));
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA busy_timeout=5000");
  return db;
}

Session Engine::session() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return Session(this, std::move(db), generation);
    }
  }
  return Session(this, open_connection(), generation);
}

Session Engine::begin() {
  Session s = session();
  s.database().exec("BEGIN IMMEDIATE");
  return s;
}

void Engine::give_back(std::unique_ptr<Database> db, std::uint64_t generation) noexcept {
  std::lock_guard lock(mutex_);
  if (generation == generation_) idle_.push_back(std::move(db));
  // A connection of a disposed generation closes here, outside the pool.
}

void Engine::dispose() {
  std::vector<std::unique_ptr<Database>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
    ++generation_;
  }
}

std::size_t Engine::idle_connections() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

// ---- init_db ----

std::optional<std::string> quick_check(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  // Immutable: nothing is written beside the file either (no journal, no shared memory); the
  // main file alone is checked, as a write-ahead log may be left over from a crash.
  std::string uri = "file:";
  for (char c : file.string()) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 0xf];
    } else {
      uri += c;
    }
  }
  uri += "?mode=ro&immutable=1";
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close(db); }
  } closer{db};
  // Only what says the file itself is damaged counts; a check that cannot run (the file is
  // busy, say) is no verdict.
  const auto verdict = [db](int code) -> std::optional<std::string> {
    const int primary = code & 0xff;
    const std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return text;
    spdlog::warn("Database quick check could not run: {}", text);
    return std::nullopt;
  };
  if (rc != SQLITE_OK) return verdict(rc);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &st, nullptr);
  if (rc != SQLITE_OK) return verdict(rc);
  rc = sqlite3_step(st);
  std::string result;
  if (rc == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(st, 0);
    result = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return verdict(rc);
  if (result == "ok") return std::nullopt;
  return result;
}

namespace {
std::string& check_failure() {
  static std::string failure;
  return failure;
}
}  // namespace

const std::string& startup_check_failure() { return check_failure(); }
void set_startup_check_failure(std::string failure) { check_failure() = std::move(failure); }

void init_db(Engine& engine) {
  {
    Session session = engine.session();
    create_tables(session.database());
    run_column_migrations(session.database());
  }
  try {
    init_fts_tables(engine.data_dir());
  } catch (const std::exception& e) {
    spdlog::warn("FTS5 table initialization failed: {}", e.what());
  }
}

}  // namespace vexo::database
