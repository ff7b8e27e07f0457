/*
 * Wraps the SQLite C API so that failures become SqliteError and handles are released by
 * destructors. Database::open yields a connection, prepare compiles one statement on it, and the
 * caller binds, steps, reads columns, and resets before the next run. A Statement keeps the raw
 * connection pointer to fetch error details; these belong to the connection's latest call, so they
 * are copied before any cleanup. Transaction brackets work on the same connection.
 */
#include "vexo/database/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vexo::database {

namespace {

// With a connection, the message and code come from its most recent call, so this must run before
// anything else uses `db`. Without one, only the generic text for `rc` is available.
[[noreturn]] void fail(sqlite3* db, int rc) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  throw SqliteError(code, message ? message : sqlite3_errstr(rc));
}

// Creates `file` with mode 0600 when it is missing, and narrows an existing one to 0600.
// SQLite gives its -wal and -shm files the mode of the database file.
void make_owner_only(const std::filesystem::path& file, bool create) {
  // The mode passed to open counts only when the file is created, and the umask can only remove
  // bits from it; an existing file is handled by the fstat below.
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = ::open(file.c_str(), flags, 0600);
  if (fd < 0) {
    // A missing file is no error when it was not to be created: the journal files exist only at
    // times.
    if (!create && errno == ENOENT) return;
    throw SqliteError(SQLITE_CANTOPEN, "unable to open database file " + file.string() + ": " +
                                           std::strerror(errno));
  }
  struct stat st {};
  // Any group or other bit triggers the change, which keeps the owner's bits: 0644 & 0077 is 0044,
  // so the mode becomes 0644 & 0700 = 0600.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0) {
    ::fchmod(fd, st.st_mode & 0700);
  }
  ::close(fd);
}

}  // namespace

SqliteError::SqliteError(int code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Finalizes the statement held so far before taking over the other. Without the self-check, moving
// an object onto itself would destroy its own statement.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

// Finalizing a null pointer does nothing, so a moved-from statement can be destroyed.
Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) fail(db_, rc);
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go at
// once, as the temporary string in the DbTime overload does. The explicit length keeps embedded
// NUL characters.
Statement& Statement::bind(int index, std::string_view text) {
  check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

// A null pointer binds SQL NULL. This overload is also what keeps a string literal from choosing
// bind(int, bool), because pointer to bool is a built-in conversion and ranks above the one to
// string_view.
Statement& Statement::bind(int index, const char* text) {
  return text ? bind(index, std::string_view(text)) : bind_null(index);
}

Statement& Statement::bind(int index, const std::string& text) {
  return bind(index, std::string_view(text));
}

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, int value) { return bind(index, std::int64_t{value}); }

Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, bool value) {
  return bind(index, std::int64_t{value ? 1 : 0});
}

Statement& Statement::bind(int index, std::nullptr_t) { return bind_null(index); }

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, DbTime time) { return bind(index, to_db_text(time)); }

Statement& Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  // A zero-length blob, not NULL, for empty input.
  check_bind(bytes.empty()
                 ? sqlite3_bind_zeroblob(stmt_, index, 0)
                 : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Leave the statement reusable; the error stays readable on the connection until then.
  SqliteError error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
  // The bindings survive this reset, so a caller can retry with the same values; Statement::reset
  // also clears them.
  sqlite3_reset(stmt_);
  throw error;
}

void Statement::run() {
  while (step()) {
  }
}

// The result of sqlite3_reset is ignored because it only repeats the error of the last step, which
// step() has already thrown.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// The text is fetched before its size, since the fetch may convert the value and so change the
// byte count. NULL gives an empty string here; column_optional_text tells the two apart.
std::string Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

// SQLite returns a null pointer for a zero-length blob, so NULL and an empty blob both give an
// empty vector; column_is_null distinguishes them.
std::vector<std::byte> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  if (!data || size == 0) return {};
  return std::vector<std::byte>(data, data + size);
}

DbTime Statement::column_time(int column) const {
  const std::string text = column_text(column);
  if (auto time = parse_iso8601(text)) return *time;
  throw SqliteError(SQLITE_MISMATCH, "column " + column_name(column) + " does not hold a time");
}

bool Statement::read_only() const { return sqlite3_stmt_readonly(stmt_) != 0; }

// ---- Database ----

Database Database::open(const std::filesystem::path& file, const OpenOptions& options) {
  // Done before SQLite opens the file, so that a new database is created with the narrow mode from
  // the start. Side files left by an earlier run are narrowed but not created.
  if (options.owner_only) {
    make_owner_only(file, options.create);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      make_owner_only(std::filesystem::path(file.string() + suffix), false);
    }
  }
  int flags = SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
  if (options.serialized) flags |= SQLITE_OPEN_FULLMUTEX;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle that carries the message and must be closed; it
    // is null when SQLite could not allocate one. The error is therefore copied first.
    SqliteError error(
        db ? sqlite3_extended_errcode(db) : rc,
        std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + ": " + file.string());
    sqlite3_close(db);
    throw error;
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // Unlike sqlite3_close, the v2 call accepts unfinalized statements: the connection lingers
    // until the last of them is finalized, so a Statement may be destroyed after its Database.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    SqliteError error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
    sqlite3_finalize(stmt);
    throw error;
  }
  // Text with nothing but blanks or comments compiles successfully to a null statement.
  if (!stmt) throw SqliteError(SQLITE_MISUSE, "empty SQL statement");
  Statement statement(db_, stmt);
  // Only the first statement would run: refuse the text rather than drop the rest.
  const std::string_view rest(tail, sql.data() + sql.size() - tail);
  // For "INSERT INTO t VALUES (1);  \n" the tail starts after the semicolon and holds only blanks,
  // so it passes. Any other character, even one that starts a comment, is refused. The throw
  // finalizes the compiled statement through its destructor.
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    throw SqliteError(SQLITE_MISUSE, "more than one SQL statement in one prepare");
  }
  return statement;
}

void Database::exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc);
}

// SQLite turns autocommit off from BEGIN until COMMIT or ROLLBACK.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

bool Database::table_exists(std::string_view table) {
  auto stmt = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  stmt.bind(1, table);
  return stmt.step();
}

std::vector<std::string> Database::column_names(std::string_view table) {
  auto stmt = prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
  stmt.bind(1, table);
  std::vector<std::string> names;
  while (stmt.step()) names.push_back(stmt.column_text(0));
  return names;
}

// ---- Transaction ----

Transaction::Transaction(Database& db) : db_(db) {
  // If this throws, for instance because the database stays busy, the object was never constructed
  // and no destructor runs, so no ROLLBACK is sent.
  db_.exec("BEGIN IMMEDIATE");
  active_ = true;
}

Transaction::~Transaction() {
  if (active_) {
    // Nothing to report from a destructor: a failed rollback leaves SQLite to roll back
    // when the connection closes.
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::commit() {
  if (!active_) return;
  db_.exec("COMMIT");
  // Cleared only after COMMIT has succeeded: if it throws, the transaction stays active, so the
  // caller can try again or let the destructor roll back.
  active_ = false;
}

void Transaction::rollback() {
  if (!active_) return;
  // Cleared before the call, so that a ROLLBACK that throws is not repeated by the destructor.
  active_ = false;
  db_.exec("ROLLBACK");
}

}  // namespace vexo::database
