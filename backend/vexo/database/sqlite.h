// A thin RAII layer over the SQLite C API: one connection (`Database`), prepared statements
// (`Statement`) and transactions (`Transaction`). Values always travel as bound parameters;
// SQL text passed here is the program's own, never built from outside input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/database/db_time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vexo::database {

// A failed SQLite call. `code` is SQLite's extended result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message);
  int code() const noexcept { return code_; }
  // The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  int primary_code() const noexcept { return code_ & 0xff; }

 private:
  int code_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in SQLite.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text);
  Statement& bind(int index, const std::string& text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value);
  Statement& bind(int index, double value);
  Statement& bind(int index, bool value);
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, DbTime time);
  Statement& bind_blob(int index, std::span<const std::byte> bytes);
  Statement& bind_null(int index);

  // Runs the statement one step: true when a row is ready to read, false when it is done.
  bool step();
  // Runs a statement that yields no rows (or whose rows are not wanted) to its end.
  void run();
  // Makes the statement ready to run again; bindings are cleared.
  void reset();

  int column_count() const;
  std::string column_name(int column) const;
  bool column_is_null(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::int64_t column_int(int column) const;
  double column_double(int column) const;
  std::vector<std::byte> column_blob(int column) const;
  // A time column written by `bind(int, DbTime)`; throws SqliteError when it does not parse.
  DbTime column_time(int column) const;

  // True when running the statement cannot change the database.
  bool read_only() const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void check_bind(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

struct OpenOptions {
  // Create the file when it is missing.
  bool create = true;
  // The file and its journals are readable and writable by their owner alone (0600): a file
  // that does not exist yet is created with that mode, an existing one is narrowed to it.
  bool owner_only = false;
  // Force SQLite's serialized threading mode, for a connection shared between threads
  // (otherwise the library's default applies).
  bool serialized = false;
};

class Database {
 public:
  // Opens (and by default creates) a database file; throws SqliteError on failure.
  static Database open(const std::filesystem::path& file, const OpenOptions& options = {});

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  Statement prepare(std::string_view sql);
  // Runs one or more statements of fixed SQL text, discarding their rows.
  void exec(const char* sql);

  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int changes() const;
  bool table_exists(std::string_view table);
  std::vector<std::string> column_names(std::string_view table);

  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction (the write lock is taken at once, waiting out the busy
// time-out); `commit` makes the changes durable; destruction without commit rolls back.
class Transaction {
 public:
  explicit Transaction(Database& db);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();
  void rollback();
  bool active() const noexcept { return active_; }

 private:
  Database& db_;
  bool active_ = false;
};

}  // namespace vexo::database
