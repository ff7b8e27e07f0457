// The work behind the backup routes: writing the backup archive, restoring one, and wiping
// the local data. All blocking (file trees, ZIP, SQLite): the routes run them off the loop,
// on paths copied from the settings beforehand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "vexo/config/settings.h"
#include "vexo/routers/archive_members.h"
#include "vexo/database/db.h"

namespace vexo::routers::backup {

// Bounds of what an import unpacks: the archive's members, and at most kUnpackFactor times the
// upload's size plus kUnpackAllowance in total (our own exports are stored uncompressed, so
// they unpack to about their own size; a member that inflates far beyond is a bomb).
inline constexpr std::uint64_t kMaxMembers = 100000;
inline constexpr std::size_t kMaxMemberDepth = 64;
inline constexpr std::uint64_t kUnpackFactor = 4;
inline constexpr std::uint64_t kUnpackAllowance = 64ull << 20;
std::uint64_t unpack_limit(std::uint64_t upload_bytes);
// The largest upload POST /backup/import takes (streamed to disk, never held in memory).
inline constexpr std::size_t kMaxImportBytes = std::size_t(16) << 30;

// The env keys a reset blanks, in order.
inline constexpr std::string_view RESET_ENV_KEYS[] = {
    "OPENAI_API_KEY",        "ANTHROPIC_API_KEY",   "GOOGLE_API_KEY",
    "ELEVENLABS_API_KEY",    "AZURE_SPEECH_KEY",    "GITHUB_TOKEN",
    "VERCEL_TOKEN",          "NEON_API_KEY",        "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY", "SMTP_HOST",           "SMTP_USER",
    "SMTP_PASSWORD",         "IMAP_HOST",           "IMAP_USER",
    "IMAP_PASSWORD",         "GMAIL_CLIENT_SECRET", "TWILIO_ACCOUNT_SID",
    "TWILIO_AUTH_TOKEN",     "TWILIO_PHONE_NUMBER", "USER_PHONE_NUMBER",
    "TELEGRAM_BOT_TOKEN",    "TELEGRAM_CHAT_ID",    "DISCORD_BOT_TOKEN",
    "AGENT_API_KEY",         "WEBHOOK_SECRET",      "MCP_SERVERS",
};

// The folders and files that export, import and reset touch, copied from the settings.
struct Paths {
  std::filesystem::path data_dir;
  std::filesystem::path media_dir;
  std::filesystem::path projects_dir;
  std::filesystem::path documents_dir;
  std::filesystem::path workspace_dir;
  std::filesystem::path soul_dir;
  std::filesystem::path kb_uploads_dir;
  std::filesystem::path chromadb_dir;
  std::filesystem::path audio_dir;
  std::filesystem::path audio_segments_dir;
  std::filesystem::path camera_frames_dir;
  std::filesystem::path terminal_logs_dir;
  std::filesystem::path tool_output_dir;
  std::filesystem::path env_file;

  static Paths from(const config::Settings& s);
};

// ---- Export ----

struct ExportResult {
  std::filesystem::path archive;  // inside the folder given to export_archive
  std::string file_name;          // vexo_backup_YYYYMMDD_HHMMSS.zip
  boost::json::object metadata;
};

// Writes the archive into `work_dir` (a new, empty folder): vexo.db (an online-backup copy),
// content/, media/, projects/, documents/, logs/, .vexo_birth, DESIGN_GUIDELINES.md and
// metadata.json, all stored without compression. `timestamp` is the UTC time of the export
// as YYYYMMDD_HHMMSS, `iso_time` its ISO 8601 form. Throws on any failure.
ExportResult export_archive(const Paths& paths, const std::filesystem::path& work_dir,
                            const std::string& timestamp, const std::string& iso_time);

// metadata.json as written: the object with two-space indentation.
std::string pretty_json(const boost::json::value& v, int indent = 0);

// ---- Import ----

struct OpenedBackup {
  boost::json::object metadata;
  std::optional<std::string> timestamp;  // the metadata's timestamp text
};

// Step one of an import: checks the archive at `zip_file` and unpacks it into
// `work_dir`/extracted, then checks its database (opened read-only: the integrity check and
// our tables). Symbolic-link members are skipped; the sizes are bounded by `max_bytes` (by
// default unpack_limit of the archive's size) and kMaxMembers. Throws InvalidBackup for an
// archive that is not a ZIP file, lacks metadata.json, has undecodable metadata, is too
// large, holds a member name beyond MemberLimits (the path limit below `work_dir`/extracted,
// kMaxMemberDepth parts) or a member that is both a file and a folder, or whose vexo.db is not
// a sound database of ours; the names are checked before anything is unpacked, and nothing
// outside `work_dir` changes before this returns.
OpenedBackup unpack_backup(const std::filesystem::path& zip_file,
                           const std::filesystem::path& work_dir,
                           std::optional<std::uint64_t> max_bytes = std::nullopt);

// Whether `file` is a SQLite database that passes its integrity check and holds our tables;
// the file is opened read-only and not modified.
bool sound_database(const std::filesystem::path& file);

// Step two: puts the unpacked data in place (database file, the five folders, .vexo_birth)
// and runs init_db on `engine`. Everything is staged beside its target first and then swapped
// in by renames; any failure puts back what was there (database, folders, marker) and
// rethrows.
// `check`, when given, runs after the swap (false) and after init_db (true); it stands in for
// a failure there in tests by throwing.
void restore_unpacked(const Paths& paths, database::Engine& engine,
                      const std::filesystem::path& work_dir,
                      const std::function<void(bool opened)>& check = {});

// ---- Reset ----

// Reset steps on disk before the session table is cleared: drops the 13 tables and
// recreates them, empties the data folders and the workspace, deletes the snapshot
// repository. Only folders inside the data directory are emptied: a workspace (or its
// documents and applications folders, or any other folder of the list) that lies outside it
// holds the user's own files and is left untouched. Returns the folders left so.
std::vector<std::filesystem::path> reset_storage(const Paths& paths, database::Engine& engine);
// Reset steps after it: the soul file, the birth and migration markers, and the blanked keys
// of the env file.
void reset_files(const Paths& paths);

}  // namespace vexo::routers::backup
