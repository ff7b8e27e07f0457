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
#include <fstream>
#include <memory>
#include <system_error>

#include "vexo/config/env_file.h"
#include "vexo/database/schema.h"
#include "vexo/database/sqlite.h"
#include "vexo/routers/core_texts.h"
#include "vexo/routers/file_ops.h"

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
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDeleter>;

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
    zip_.release();
  }

 private:
  void add(const std::string& name, zip_source_t* src) {
    const zip_int64_t idx =
        zip_file_add(zip_.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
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
  if (!fs::is_directory(folder, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file()) {
      out.emplace_back(it->path().lexically_relative(folder).generic_string(), it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void online_backup(const fs::path& from, const fs::path& to) {
  auto src = database::Database::open(from, {.create = false});
  auto dst = database::Database::open(to, {.create = true, .owner_only = true});
  sqlite3_backup* b = sqlite3_backup_init(dst.handle(), "main", src.handle(), "main");
  if (!b)
    throw database::SqliteError(sqlite3_extended_errcode(dst.handle()),
                                sqlite3_errmsg(dst.handle()));
  int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw database::SqliteError(rc, sqlite3_errstr(rc));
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

bool is_link_member(zip_t* z, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
}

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

// Replaces data_dir/vexo.db by `from` once the engine holds no connection to it; the old
// file's journal files go with it.
void replace_database(const fs::path& data_dir, database::Engine& engine, const fs::path& from) {
  const fs::path target = data_dir / "vexo.db";
  const fs::path staged = data_dir / ".vexo.db.restoring";
  copy_file_with_times(from, staged);
  fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  engine.dispose();
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::error_code ec;
    fs::remove(data_dir / (std::string("vexo.db") + suffix), ec);
  }
  fs::rename(staged, target);
}

}  // namespace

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

ExportResult export_archive(const Paths& paths, const fs::path& work_dir,
                            const std::string& timestamp, const std::string& iso_time) {
  ExportResult result;
  result.file_name = "vexo_backup_" + timestamp + ".zip";
  result.archive = work_dir / result.file_name;
  ArchiveWriter zip(result.archive);

  const fs::path db = paths.data_dir / "vexo.db";
  std::error_code ec;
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

std::optional<fs::path> member_target(std::string_view name) {
  fs::path out;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    auto end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(pos, end - pos);
    if (!part.empty() && part != "." && part != "..") out /= std::string(part);
    pos = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

OpenedBackup unpack_backup(const fs::path& zip_file, const fs::path& work_dir,
                           std::uint64_t max_bytes) {
  ZipReader reader(zip_file);
  zip_t* z = reader.zip.get();
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) throw InvalidBackup(texts::kNotAZip);
  if (static_cast<std::uint64_t>(count) > kMaxMembers) throw InvalidBackup(texts::kTooLarge);

  const zip_int64_t meta_index = zip_name_locate(z, "metadata.json", 0);
  if (meta_index < 0) throw InvalidBackup(texts::kMissingMetadata);

  // The sizes the archive declares, before anything is written.
  std::uint64_t declared = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, i, 0, &st) != 0) throw InvalidBackup(texts::kNotAZip);
    if (st.valid & ZIP_STAT_SIZE) declared += st.size;
    if (declared > max_bytes) throw InvalidBackup(texts::kTooLarge);
  }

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
  spdlog::info("Importing backup from {}", out.timestamp.value_or("?"));

  const fs::path root = work_dir / "extracted";
  fs::create_directories(root);
  std::uint64_t budget = max_bytes;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(z, i, ZIP_FL_ENC_GUESS);
    if (!raw) continue;
    const std::string_view name(raw);
    const auto rel = member_target(name);
    if (!rel) continue;
    if (is_link_member(z, i)) {
      spdlog::warn("Backup member {} is a symbolic link; skipped", name);
      continue;
    }
    if (name.ends_with('/')) {
      fs::create_directories(root / *rel);
      continue;
    }
    extract_member(z, i, root / *rel, budget);
  }
  return out;
}

void restore_unpacked(const Paths& paths, database::Engine& engine, const fs::path& work_dir) {
  const fs::path root = work_dir / "extracted";
  std::error_code ec;
  if (fs::is_regular_file(root / "vexo.db", ec))
    replace_database(paths.data_dir, engine, root / "vexo.db");
  for (const auto& [name, target] : archive_folders(paths)) {
    if (!fs::is_directory(root / name, ec)) continue;
    remove_tree(target);
    copy_tree(root / name, target);
  }
  if (fs::is_regular_file(root / ".vexo_birth", ec))
    copy_file_with_times(root / ".vexo_birth", paths.data_dir / ".vexo_birth");
  database::init_db(engine);
}

void reset_storage(const Paths& paths, database::Engine& engine) {
  {
    database::Session session = engine.session();
    for (const auto table : database::kTableNames) {
      session.prepare("DROP TABLE IF EXISTS " + std::string(table)).run();
    }
    session.commit();
  }
  database::init_db(engine);

  for (const auto* dir : {&paths.audio_dir, &paths.audio_segments_dir, &paths.camera_frames_dir,
                          &paths.terminal_logs_dir, &paths.projects_dir, &paths.documents_dir,
                          &paths.kb_uploads_dir, &paths.chromadb_dir, &paths.tool_output_dir}) {
    empty_folder(*dir);
  }
  remove_tree(paths.data_dir / ".vexo-snapshots");
  std::error_code ec;
  if (fs::exists(paths.workspace_dir, ec)) {
    if (auto why = workspace_refusal(paths.workspace_dir, paths.data_dir)) {
      spdlog::warn("Workspace {} not emptied: {}", paths.workspace_dir.string(), *why);
    } else {
      empty_folder(paths.workspace_dir);
    }
  }
}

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
    const bool present = text.starts_with(prefix) || text.find("\n" + prefix) != std::string::npos;
    if (present) config::write_env_value(paths.env_file, key, "");
  }
}

}  // namespace vexo::routers::backup
