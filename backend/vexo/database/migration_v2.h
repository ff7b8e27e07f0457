// The one-time conversion of the loose-file layout of earlier versions (conversation JSON
// files, app_settings.json, top-level soul/memories/skills/... folders) into the database
// and the content/media/logs layout.
#pragma once

#include <filesystem>
#include <string_view>

#include "vexo/database/db.h"

namespace vexo::database {

inline constexpr std::string_view kMigrationMarkerFileName = ".migrated_v2";

// Where the current layout keeps things; the settings' folders of the same names.
struct MigrationLayout {
  std::filesystem::path data_dir;
  std::filesystem::path soul_dir;
  std::filesystem::path memories_dir;
  std::filesystem::path skills_dir;
  std::filesystem::path audio_dir;
  std::filesystem::path audio_segments_dir;
  std::filesystem::path camera_frames_dir;
  std::filesystem::path terminal_logs_dir;
  std::filesystem::path projects_dir;
  std::filesystem::path documents_dir;

  // The default folders below a data directory.
  static MigrationLayout under(const std::filesystem::path& data_dir);
};

// Runs the migration when the marker is absent and a sign of the old layout is present;
// writes the marker when every step has succeeded. Safe to repeat: rows and settings keys
// that exist already are left as they are. A conversation file that cannot be imported is
// logged and skipped; any other failure throws and leaves the marker unwritten.
void run_migration(Engine& engine, const MigrationLayout& layout);

// Moves the entries of `old_dir` into `new_dir` (created when missing), never replacing
// anything: a folder whose name exists in `new_dir` is merged file by file, and entries
// whose place is taken stay behind. ".gitkeep" stays too. Returns the number moved.
int move_folder_contents(const std::filesystem::path& old_dir,
                         const std::filesystem::path& new_dir);

}  // namespace vexo::database
