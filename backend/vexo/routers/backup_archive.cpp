/*
 * Writes the local data into a ZIP archive, checks and unpacks such an archive, swaps its content
 * into place, and resets the data. An export strips tokens and MCP secrets from a copy of the
 * database and adds the data folders and a metadata.json. An import takes two calls over one work
 * folder: unpack_backup fills its "extracted" subfolder, and restore_unpacked reads from there.
 * The restore stages everything beside its target, swaps by rename and undoes the swaps when a
 * later step fails. A reset is split too: database and folders first, soul and env files second.
 */
#include "vexo/routers/backup_archive.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include "net/log_text.h"
#include "vexo/config/env_file.h"
#include "vexo/database/schema.h"
#include "vexo/database/sqlite.h"
#include "vexo/integrations/youtube_music.h"
#include "vexo/llm/auth_store.h"
#include "vexo/mcp/mcp_manager.h"
#include "vexo/routers/core_texts.h"
#include "vexo/routers/file_ops.h"
#include "vexo/security/sandbox.h"

namespace vexo::routers::backup {
namespace fs = std::filesystem;
namespace json = boost::json;

Paths Paths::from(const config::Settings& s) {
  return {
      .data_dir = s.DATA_DIR,
      .media_dir = s.MEDIA_DIR,
      .projects_dir = s.PROJECTS_DIR,
      .documents_dir = s.DOCUMENTS_DIR,
      .workspace_dir = s.WORKSPACE_DIR,
      .soul_dir = s.SOUL_DIR,
      .kb_uploads_dir = s.KB_UPLOADS_DIR,
      .chromadb_dir = s.CHROMADB_DIR,
      .audio_dir = s.AUDIO_DIR,
      .audio_segments_dir = s.AUDIO_SEGMENTS_DIR,
      .camera_frames_dir = s.CAMERA_FRAMES_DIR,
      .terminal_logs_dir = s.TERMINAL_LOGS_DIR,
      .tool_output_dir = s.TOOL_OUTPUT_DIR,
      .env_file = s.env_file_path(),
  };
}

namespace {

// The five folders of the archive, in order, with where each lives.
std::vector<std::pair<std::string, fs::path>> archive_folders(const Paths& p) {
  return {{"content", p.data_dir / "content"},
          {"media", p.media_dir},
          {"projects", p.projects_dir},
          {"documents", p.documents_dir},
          {"logs", p.data_dir / "logs"}};
}

// ---- Writing ----

struct ZipDeleter {
  // zip_discard drops the handle without writing, so an archive abandoned by an exception leaves
  // no half-written result.
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDeleter>;

// Collects members and writes them all in close(). Sources are read only then, so the files and
// texts added must stay in place until close() returns.
class ArchiveWriter {
 public:
  explicit ArchiveWriter(const fs::path& file) {
    int err = 0;
    zip_.reset(zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
    if (!zip_) {
      zip_error_t e;
      zip_error_init_with_code(&e, err);
      std::string msg = zip_error_strerror(&e);
      zip_error_fini(&e);
      throw std::runtime_error("cannot create archive: " + msg);
    }
  }

  void add_file(const std::string& name, const fs::path& file) {
    zip_source_t* src = zip_source_file(zip_.get(), file.c_str(), 0, -1);
    if (!src) fail("cannot read " + file.string());
    add(name, src);
  }

  void add_text(const std::string& name, std::string text) {
    // zip_source_buffer keeps a pointer and no copy here. Each text therefore gets its own heap
    // string, whose address stays put when the vector grows.
    buffers_.push_back(std::make_unique<std::string>(std::move(text)));
    const auto& b = *buffers_.back();
    zip_source_t* src = zip_source_buffer(zip_.get(), b.data(), b.size(), 0);
    if (!src) fail("cannot add " + name);
    add(name, src);
  }

  void close() {
    const int rc = zip_close(zip_.get());
    // libzip names its temporary file with OpenSSL's random source, whose per-thread state
    // would otherwise stay with the worker thread until the thread ends.
    OPENSSL_thread_stop();
    if (rc != 0) fail("cannot write archive");
    // A successful zip_close has freed the handle, so it is only let go; after a failure it is
    // still owned, and the deleter discards it.
    zip_.release();
  }

 private:
  void add(const std::string& name, zip_source_t* src) {
    const zip_int64_t idx =
        zip_file_add(zip_.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // libzip takes over the source only on success; on failure it still belongs to the caller and
    // has to be freed here.
    if (idx < 0) {
      zip_source_free(src);
      fail("cannot add " + name);
    }
    if (zip_set_file_compression(zip_.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) != 0)
      fail("cannot store " + name);
  }
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + zip_strerror(zip_.get()));
  }

  ZipPtr zip_;
  std::vector<std::unique_ptr<std::string>> buffers_;
};

// Every file below `folder` (links to files included, links to folders not entered), with
// its path relative to `folder` in "/" form, sorted for a stable archive.
std::vector<std::pair<std::string, fs::path>> files_below(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  // A missing folder gives an empty list, so it counts as 0 files in the metadata and not as an
  // error.
  if (!fs::is_directory(folder, ec)) return out;
  // Links are stored as nothing: followed, they could carry any file of the machine (or a
  // folder outside the data) into the archive.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    // symlink_status looks at the entry itself; status would follow the link and could report its
    // target as a regular file.
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      spdlog::warn("Backup export: {} is a symbolic link; left out", it->path().string());
    } else if (fs::is_regular_file(st)) {
      out.emplace_back(it->path().lexically_relative(folder).generic_string(), it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The saved MCP servers keep their records, with every env and header value blanked.
void blank_mcp_secrets(database::Database& db) {
  auto read = db.prepare("SELECT value FROM appsetting WHERE key = ?");
  read.bind(1, std::string_view(mcp::kConfigRow));
  if (!read.step()) return;
  json::error_code ec;
  json::value v = json::parse(read.column_text(0), ec);
  read.reset();
  std::string blanked;
  // For a record with env {"MODE": "abc"} the result is {"MODE": ""}: the names stay and the
  // values go.
  if (!ec && v.is_object()) {
    for (auto& [name, rec] : v.as_object()) {
      if (!rec.is_object()) continue;
      for (const char* key : {"env", "headers"}) {
        if (auto* m = rec.as_object().if_contains(key); m && m->is_object()) {
          for (auto& [k, value] : m->as_object()) value = "";
        }
      }
    }
    blanked = json::serialize(v);
  } else {
    blanked = "{}";  // unreadable: nothing of it leaves the machine
  }
  auto write = db.prepare("UPDATE appsetting SET value = ? WHERE key = ?");
  write.bind(1, blanked).bind(2, std::string_view(mcp::kConfigRow));
  write.run();
}

// Copies the database through SQLite's backup API, which gives a consistent copy even while the
// app uses the source. The removals run on the copy alone; the live database keeps its rows.
void online_backup(const fs::path& from, const fs::path& to) {
  auto src = database::Database::open(from, {.create = false});
  auto dst = database::Database::open(to, {.create = true, .owner_only = true});
  sqlite3_backup* b = sqlite3_backup_init(dst.handle(), "main", src.handle(), "main");
  if (!b)
    throw database::SqliteError(sqlite3_extended_errcode(dst.handle()),
                                sqlite3_errmsg(dst.handle()));
  // -1 copies all pages in one call, so any result but SQLITE_DONE, a busy database included,
  // means there is no complete copy. The handle is finished before the check so that a throw does
  // not leak it.
  int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw database::SqliteError(rc, sqlite3_errstr(rc));
  // The sign-in tokens stay on this machine: after an import the user signs in again. With
  // secure_delete the removed values are overwritten, not left in free pages.
  dst.exec("PRAGMA secure_delete = ON");
  auto del = dst.prepare("DELETE FROM appsetting WHERE key = ?");
  if (dst.table_exists("appsetting")) {
    for (const auto key : llm::kTokenRowKeys) {
      del.bind(1, key);
      del.run();
      del.reset();
    }
    // Service sessions too (their key is not in the archive either).
    del.bind(1, std::string_view(integrations::kYoutubeMusicRow));
    del.run();
    blank_mcp_secrets(dst);
  }
}

// ---- Reading ----

struct ZipReader {
  ZipPtr zip;
  explicit ZipReader(const fs::path& file) {
    int err = 0;
    zip.reset(zip_open(file.c_str(), ZIP_RDONLY, &err));
    if (!zip) throw InvalidBackup(texts::kNotAZip);
  }
  std::string error() { return zip_strerror(zip.get()); }
};

// An attribute that cannot be read counts as no link. For Unix entries the file mode is in the
// upper 16 bits: 0xA1FF0000 shifted gives 0xA1FF, and masked with S_IFMT that is 0xA000, the value
// of S_IFLNK.
bool is_link_member(zip_t* z, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
}

// Reads a member into memory. The limit is tested after each block of up to 64 KiB, against the
// bytes really unpacked and not the declared size, so the string passes the limit by at most one
// block.
std::string read_member(zip_t* z, zip_uint64_t i, std::uint64_t limit) {
  zip_file_t* f = zip_fopen_index(z, i, 0);
  if (!f) throw std::runtime_error(std::string("cannot read member: ") + zip_strerror(z));
  std::string out;
  char buf[1 << 16];
  zip_int64_t n;
  while ((n = zip_fread(f, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      zip_fclose(f);
      throw InvalidBackup(texts::kTooLarge);
    }
  }
  const bool failed = n < 0;
  std::string msg = failed ? zip_file_strerror(f) : "";
  zip_fclose(f);
  if (failed) throw std::runtime_error("cannot read member: " + msg);
  return out;
}

// Unpacks member `i` to `target`, counting its bytes against `budget`.
void extract_member(zip_t* z, zip_uint64_t i, const fs::path& target, std::uint64_t& budget) {
  fs::create_directories(target.parent_path());
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, so the data cannot
  // land behind one. An existing file is truncated.
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    throw fs::filesystem_error("cannot write", target,
                               std::error_code(errno, std::generic_category()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  zip_file_t* f = zip_fopen_index(z, i, 0);
  if (!f) throw std::runtime_error(std::string("cannot read member: ") + zip_strerror(z));
  struct FileCloser {
    zip_file_t* f;
    ~FileCloser() { zip_fclose(f); }
  } fcloser{f};
  char buf[1 << 16];
  zip_int64_t n;
  while ((n = zip_fread(f, buf, sizeof buf)) > 0) {
    // The budget is shared by all members. With 100,000 left, a member of 70,000 bytes read as
    // 65,536 and 4,464 leaves 30,000; a block larger than the rest is refused before it is
    // written.
    if (static_cast<std::uint64_t>(n) > budget) throw InvalidBackup(texts::kTooLarge);
    budget -= static_cast<std::uint64_t>(n);
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const auto w = ::write(fd, buf + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw fs::filesystem_error("cannot write", target,
                                   std::error_code(errno, std::generic_category()));
      }
      done += static_cast<std::size_t>(w);
    }
  }
  if (n < 0) throw std::runtime_error(std::string("cannot read member: ") + zip_file_strerror(f));
}

// A sibling of `target` for staging or keeping it during a swap (same folder, so renames stay
// on one file system).
fs::path beside(const fs::path& target, std::string_view what) {
  // /data/media with "restoring" becomes /data/.media.restoring. A trailing slash leaves no file
  // name, so it is dropped first; otherwise the result would lie inside the folder itself.
  fs::path t = target;
  if (!t.has_filename()) t = t.parent_path();
  return t.parent_path() / ("." + t.filename().string() + "." + std::string(what));
}

// The swaps of one import, in order, so that a failure can undo them.
class Swaps {
 public:
  // Moves `target` (when it exists) aside and `staged` into its place.
  void swap(const fs::path& staged, const fs::path& target) {
    const fs::path previous = beside(target, "previous");
    remove_tree(previous);
    std::error_code ec;
    const bool had = fs::exists(fs::symlink_status(target, ec));
    if (had) fs::rename(target, previous);
    // Recorded between the two renames: if the second one fails, undo still knows to bring the old
    // content back.
    done_.push_back({target, had ? previous : fs::path()});
    fs::create_directories(target.parent_path());
    fs::rename(staged, target);
  }
  // Moves a file aside with nothing in its place (the journals of the old database).
  void remove(const fs::path& target) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) return;
    const fs::path previous = beside(target, "previous");
    remove_tree(previous);
    fs::rename(target, previous);
    done_.push_back({target, previous, true});
  }
  // Puts everything back, newest first; failures are logged, the rest still goes back.
  void undo() noexcept {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      try {
        // After a plain removal there is no new content at the target, so only the rename is
        // needed. An entry with no previous content loses the new one and gets nothing back.
        if (!it->removed_only) remove_tree(it->target);
        if (!it->previous.empty()) fs::rename(it->previous, it->target);
      } catch (const std::exception& e) {
        spdlog::error("Backup import: could not put back {}: {}", it->target.string(), e.what());
      }
    }
    done_.clear();
  }
  // The import stands: what was moved aside goes.
  void commit() noexcept {
    for (const auto& d : done_)
      if (!d.previous.empty()) remove_tree(d.previous);
    done_.clear();
  }

 private:
  struct Done {
    fs::path target;
    fs::path previous;  // empty: there was nothing
    bool removed_only = false;
  };
  std::vector<Done> done_;
};

}  // namespace

// Works by recursion, two more spaces per level. {"a":[1]} at indent 0 gives five lines: the
// opening brace, "a": [ after two spaces, 1 after four, ] after two, and the closing brace. Empty
// containers stay on one line, and other values go through json::serialize, as do the keys, which
// escapes them.
std::string pretty_json(const json::value& v, int indent) {
  const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
  const std::string close_pad(static_cast<std::size_t>(indent), ' ');
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) return "{}";
    std::string out = "{\n";
    bool first = true;
    for (const auto& [k, val] : o) {
      if (!first) out += ",\n";
      first = false;
      out += pad + json::serialize(json::string(k)) + ": " + pretty_json(val, indent + 2);
    }
    return out + "\n" + close_pad + "}";
  }
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out += ",\n";
      out += pad + pretty_json(a[i], indent + 2);
    }
    return out + "\n" + close_pad + "]";
  }
  return json::serialize(v);
}

// Adds the database copy, the folders, two single files and the metadata, in that order.
// Everything temporary goes into work_dir, which the caller creates and removes. The archive is
// complete only after close().
ExportResult export_archive(const Paths& paths, const fs::path& work_dir,
                            const std::string& timestamp, const std::string& iso_time) {
  ExportResult result;
  result.file_name = "vexo_backup_" + timestamp + ".zip";
  result.archive = work_dir / result.file_name;
  ArchiveWriter zip(result.archive);

  const fs::path db = paths.data_dir / "vexo.db";
  std::error_code ec;
  // A missing database is no error: the archive then has no vexo.db, and a restore leaves the
  // local database file in place.
  if (fs::exists(db, ec)) {
    const fs::path copy = work_dir / "vexo.db";
    online_backup(db, copy);
    zip.add_file("vexo.db", copy);
  }

  json::object counts;
  for (const auto& [name, folder] : archive_folders(paths)) {
    const auto files = files_below(folder);
    for (const auto& [rel, file] : files) zip.add_file(name + "/" + rel, file);
    counts[name] = static_cast<std::int64_t>(files.size());
  }
  for (const char* name : {".vexo_birth", "DESIGN_GUIDELINES.md"}) {
    if (fs::is_regular_file(paths.data_dir / name, ec)) zip.add_file(name, paths.data_dir / name);
  }

  result.metadata["version"] = "2";
  result.metadata["timestamp"] = iso_time;
  result.metadata["counts"] = std::move(counts);
  zip.add_text("metadata.json", pretty_json(result.metadata));
  zip.close();
  return result;
}

// The cap grows with the upload, and the fixed allowance leaves small uploads room for highly
// compressible content.
std::uint64_t unpack_limit(std::uint64_t upload_bytes) {
  return upload_bytes * kUnpackFactor + kUnpackAllowance;
}

// Tells whether the file opens as SQLite, passes the integrity check and has each table named in
// kTableNames. A failed test gives false, not an exception. A file with further tables still
// passes.
bool sound_database(const fs::path& file) {
  // Immutable: nothing may be written next to it (no journal, no shared-memory file).
  std::string uri = "file:";
  // These three have a meaning in a URI: a path with my#db would end at the #, so it becomes
  // my%23db.
  for (char c : file.string()) {
    if (c == '%' || c == '?' || c == '#') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      uri += buf;
    } else {
      uri += c;
    }
  }
  uri += "?mode=ro&immutable=1";
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close(db); }
  } closer{db};
  if (rc != SQLITE_OK) return false;
  auto single_text = [db](const char* sql, std::string& out) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
    const int step = sqlite3_step(st);
    if (step == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(st);
    return step == SQLITE_ROW;
  };
  std::string result;
  if (!single_text("PRAGMA integrity_check(1)", result) || result != "ok") return false;
  for (const auto table : database::kTableNames) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?", -1,
                           &st, nullptr) != SQLITE_OK)
      return false;
    sqlite3_bind_text(st, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
    const bool found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    if (!found) return false;
  }
  return true;
}

// Member count, metadata, declared sizes and names are checked before the first file is extracted.
// A refused archive is reported as InvalidBackup, while read and write errors keep other types.
// The caller removes work_dir, also after a throw halfway through.
OpenedBackup unpack_backup(const fs::path& zip_file, const fs::path& work_dir,
                           std::optional<std::uint64_t> limit) {
  std::error_code size_ec;
  const std::uint64_t max_bytes = limit ? *limit : unpack_limit(fs::file_size(zip_file, size_ec));
  ZipReader reader(zip_file);
  zip_t* z = reader.zip.get();
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) throw InvalidBackup(texts::kNotAZip);
  if (static_cast<std::uint64_t>(count) > kMaxMembers) throw InvalidBackup(texts::kTooLarge);

  const zip_int64_t meta_index = zip_name_locate(z, "metadata.json", 0);
  if (meta_index < 0) throw InvalidBackup(texts::kMissingMetadata);

  // The sizes the archive declares, and where each member goes, before anything is written:
  // every name must fit below the extraction folder within the system's path limit.
  const fs::path root = work_dir / "extracted";
  // One character is kept for the terminating null and one for the slash after the root. With
  // PATH_MAX 4096 and a root of 40 characters, 4095 - 41 leaves 4054 for a member's name; a root
  // that is too long leaves 0 and no wrapped number.
  const std::size_t path_max = PATH_MAX - 1, room = root.string().size() + 1;
  MemberNames names({.max_name = room < path_max ? path_max - room : 0,
                     .max_depth = kMaxMemberDepth,
                     .max_part = NAME_MAX});
  std::uint64_t declared = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, i, 0, &st) != 0) throw InvalidBackup(texts::kNotAZip);
    // Only sizes the archive states are added up. They are a claim, so the extraction counts the
    // real bytes again.
    if (st.valid & ZIP_STAT_SIZE) declared += st.size;
    if (declared > max_bytes) throw InvalidBackup(texts::kTooLarge);
    const char* raw = zip_get_name(z, i, ZIP_FL_ENC_GUESS);
    if (!raw) continue;
    if (is_link_member(z, i)) {
      names.check(raw);  // skipped when unpacking, but named in the log
    } else {
      names.add(raw);
    }
  }
  names.finish();

  OpenedBackup out;
  {
    const std::string text = read_member(z, static_cast<zip_uint64_t>(meta_index), 1u << 20);
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_object()) throw InvalidBackup(texts::kBadMetadata);
    out.metadata = std::move(v.get_object());
    if (const auto* t = out.metadata.if_contains("timestamp"); t && t->is_string())
      out.timestamp = std::string(t->get_string());
  }
  spdlog::info("Importing backup from {}", net::log_safe(out.timestamp.value_or("?")));

  fs::create_directories(root);
  std::uint64_t budget = max_bytes;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(z, i, ZIP_FL_ENC_GUESS);
    if (!raw) continue;
    const std::string_view name(raw);
    const auto rel = member_target(name);
    if (!rel) continue;
    if (is_link_member(z, i)) {
      spdlog::warn("Backup member {} is a symbolic link; skipped", net::log_safe(name));
      continue;
    }
    if (name.ends_with('/')) {
      fs::create_directories(root / *rel);
      continue;
    }
    extract_member(z, i, root / *rel, budget);
  }
  std::error_code ec;
  // The database is checked while it still lies in the work folder, before any live file is
  // touched. An archive without one is accepted.
  if (fs::is_regular_file(root / "vexo.db", ec) && !sound_database(root / "vexo.db"))
    throw InvalidBackup(texts::kBadDatabase);
  return out;
}

// Works in three phases: copy beside the targets, swap by rename, open the database. The live data
// is touched only by the renames, so a failed copy leaves it as it was. The check callback, when
// given, runs just before and just after the opening, and a throw from it undoes the swaps too.
void restore_unpacked(const Paths& paths, database::Engine& engine, const fs::path& work_dir,
                      const std::function<void(bool opened)>& check) {
  const fs::path root = work_dir / "extracted";
  std::error_code ec;
  const bool has_db = fs::is_regular_file(root / "vexo.db", ec);
  const fs::path db = paths.data_dir / "vexo.db";

  // Stage: everything is copied beside its target before anything is replaced.
  std::vector<std::pair<fs::path, fs::path>> staged;  // staged → target
  auto clear_staged = [&staged] {
    for (const auto& [from, to] : staged) remove_tree(from);
  };
  try {
    if (has_db) {
      const fs::path s = beside(db, "restoring");
      remove_tree(s);
      copy_file_with_times(root / "vexo.db", s);
      // The restored database is readable and writable by its owner alone, whatever mode the
      // extracted file had.
      fs::permissions(s, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
      staged.emplace_back(s, db);
    }
    for (const auto& [name, target] : archive_folders(paths)) {
      // A folder the archive lacks leaves the local one as it is; one it has replaces the local
      // one as a whole, without merging.
      if (!fs::is_directory(root / name, ec)) continue;
      const fs::path s = beside(target, "restoring");
      remove_tree(s);
      fs::create_directories(s.parent_path());
      copy_tree(root / name, s);
      staged.emplace_back(s, target);
    }
    if (fs::is_regular_file(root / ".vexo_birth", ec)) {
      const fs::path target = paths.data_dir / ".vexo_birth";
      const fs::path s = beside(target, "restoring");
      copy_file_with_times(root / ".vexo_birth", s);
      staged.emplace_back(s, target);
    }
  } catch (...) {
    clear_staged();
    throw;
  }

  // Swap, then open the result; any failure puts back what was there.
  Swaps swaps;
  try {
    // Connections left open would go on using the old file after the rename.
    if (has_db) engine.dispose();
    for (const auto& [from, to] : staged) {
      if (to == db) {
        // The old journals must not stay beside the new file: SQLite would take them for its own
        // and could apply them to it.
        for (const char* suffix : {"-wal", "-shm", "-journal"})
          swaps.remove(paths.data_dir / (std::string("vexo.db") + suffix));
      }
      swaps.swap(from, to);
    }
    if (check) check(false);
    database::init_db(engine);
    if (check) check(true);
  } catch (...) {
    // The connections opened on the new file go first, then the old files return, and then the old
    // database is opened again.
    if (has_db) engine.dispose();
    swaps.undo();
    clear_staged();
    if (has_db) {
      try {
        database::init_db(engine);
      } catch (const std::exception& e) {
        spdlog::error("Backup import: the previous database does not open again: {}", e.what());
      }
    }
    throw;
  }
  swaps.commit();
}

// Empties the database and the app's own folders and returns the folders it left alone. The inner
// block ends the session before init_db builds the tables anew.
std::vector<fs::path> reset_storage(const Paths& paths, database::Engine& engine) {
  {
    database::Session session = engine.session();
    for (const auto table : database::kTableNames) {
      session.prepare("DROP TABLE IF EXISTS " + std::string(table)).run();
    }
    session.commit();
  }
  database::init_db(engine);

  // Only the data directory's own folders are emptied; one outside it is the user's.
  std::vector<fs::path> kept;
  // Links and dots are resolved on both sides first. The data directory itself does not count as
  // inside, since emptying it would also delete vexo.db.
  const auto inside_data = [&paths](const fs::path& dir) {
    std::error_code ec;
    const fs::path data = fs::weakly_canonical(paths.data_dir, ec);
    const fs::path d = fs::weakly_canonical(dir, ec);
    return !ec && d != data && security::is_within(d, data);
  };
  const auto empty_own = [&](const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return;
    if (!inside_data(dir)) {
      spdlog::warn("Reset: {} is outside the data directory; left untouched", dir.string());
      kept.push_back(dir);
      return;
    }
    empty_folder(dir);
  };
  for (const auto* dir : {&paths.audio_dir, &paths.audio_segments_dir, &paths.camera_frames_dir,
                          &paths.terminal_logs_dir, &paths.projects_dir, &paths.documents_dir,
                          &paths.kb_uploads_dir, &paths.chromadb_dir, &paths.tool_output_dir}) {
    empty_own(*dir);
  }
  remove_tree(paths.data_dir / ".vexo-snapshots");
  empty_own(paths.workspace_dir);
  return kept;
}

// Puts back the default soul file, or removes the current one when there is no default, deletes
// two hidden files and blanks the listed keys in the env file. fs::remove does not treat a missing
// file as an error, so a second run is fine.
void reset_files(const Paths& paths) {
  std::error_code ec;
  const fs::path soul = paths.soul_dir / "soul.md";
  const fs::path soul_default = paths.soul_dir / "soul.default.md";
  if (fs::exists(soul_default, ec)) {
    copy_file_with_times(soul_default, soul);
  } else {
    fs::remove(soul);
  }
  fs::remove(paths.data_dir / ".vexo_birth");
  fs::remove(paths.data_dir / ".migrated_v2");

  if (!fs::exists(paths.env_file, ec)) return;
  std::ifstream in(paths.env_file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (const auto key : RESET_ENV_KEYS) {
    const std::string prefix = std::string(key) + "=";
    // A key counts only at the start of the text or right after a newline, so MY_KEY= does not
    // match KEY=. Absent keys are skipped.
    const bool present = text.starts_with(prefix) || text.find("\n" + prefix) != std::string::npos;
    if (present) config::write_env_value(paths.env_file, key, "");
  }
}

}  // namespace vexo::routers::backup
