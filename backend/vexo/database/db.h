// The database engine on vexo.db: a small pool of connections, sessions that lend one of
// them, and the initialisation run at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/database/sqlite.h"

namespace vexo::database {

inline constexpr std::string_view kDatabaseFileName = "vexo.db";
// The file name of an earlier version, renamed on first use when vexo.db is missing.
inline constexpr std::string_view kLegacyDatabaseFileName = "kessa.db";
inline constexpr int kBusyTimeoutMs = 5000;

class Engine;

// One unit of work on one pooled connection. Reads run as they come; the first statement
// that writes opens a transaction (BEGIN IMMEDIATE), which `commit` ends. What is not
// committed when the session closes is rolled back. Do not suspend a coroutine between a
// write and its commit: another session's writer would wait on the lock.
class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  Statement prepare(std::string_view sql);
  void commit();
  void rollback();
  Database& database() { return *db_; }

 private:
  friend class Engine;
  Session(Engine* engine, std::unique_ptr<Database> db, std::uint64_t generation);
  void close() noexcept;

  Engine* engine_ = nullptr;
  std::unique_ptr<Database> db_;
  std::uint64_t generation_ = 0;
};

// The engine of one data directory. Connections are opened on demand (each with
// `PRAGMA journal_mode=WAL` then `PRAGMA busy_timeout=5000`) and kept for reuse. Sessions
// must not outlive their engine.
class Engine {
 public:
  explicit Engine(std::filesystem::path data_dir);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path database_file() const { return data_dir_ / kDatabaseFileName; }

  Session session();
  // A session whose transaction is open already.
  Session begin();
  // Closes every pooled connection; a connection lent to a session is closed when the
  // session ends. The next session opens a fresh connection (e.g. on a replaced file).
  void dispose();

  // Idle connections in the pool, for tests.
  std::size_t idle_connections() const;

 private:
  friend class Session;
  std::unique_ptr<Database> open_connection();
  void give_back(std::unique_ptr<Database> db, std::uint64_t generation) noexcept;

  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Database>> idle_;
  std::uint64_t generation_ = 0;
  bool legacy_name_checked_ = false;
};

// Moves kessa.db (with its journal files) to vexo.db when only the old name exists.
void adopt_legacy_database_file(const std::filesystem::path& data_dir);

// Creates the missing tables, runs the column migrations, then initialises the full-text
// index beside the database (a failure there is logged and does not fail init_db).
// Throws when the database cannot be opened or created.
void init_db(Engine& engine);

// SQLite's quick check of an existing database file, opened read-only (nothing is written).
// Nothing when the file passes or does not exist; else what the check (or the open) reported.
std::optional<std::string> quick_check(const std::filesystem::path& file);

// The failure the start-up quick check found, for the health answer; empty when it passed.
const std::string& startup_check_failure();
void set_startup_check_failure(std::string failure);

}  // namespace vexo::database
