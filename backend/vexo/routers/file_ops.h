// Folder operations of the backup, reset and workspace routes. Blocking: call them off the
// event loop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vexo::routers {

// Deletes `path` with everything below it (a file or link is simply removed; links are never
// followed). When removing an entry fails, the entry is made readable, writable and
// searchable by its owner and the removal is tried once more; a failure of that second try is
// ignored. A missing path is nothing to do.
void remove_tree(const std::filesystem::path& path);

// Deletes every entry inside `folder` and keeps the folder: folders inside go as remove_tree
// does; a plain file (or link) that cannot be deleted, even after making it writable, throws
// std::filesystem::filesystem_error. A missing folder is nothing to do.
void empty_folder(const std::filesystem::path& folder);

// Copies a file keeping its access and modification times. Replaces an existing target.
void copy_file_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the tree `from` into `to` (created with parents when missing), merging into what is
// there: files replace files of the same name and keep their times, symbolic links are copied
// as links. Throws std::filesystem::filesystem_error.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Why `workspace` may not be the workspace folder: it holds a NUL character or is longer than
// the system's path limit (PATH_MAX), it is blank or not absolute once a leading
// "~" is expanded (config::expand_home, as the sandbox does), it is "/", the home folder itself
// (a bare "~" included), a system folder (/etc, /usr, /bin, /sbin, /lib*, /boot, /dev, /proc,
// /sys or below), or a folder that holds the data directory. Nothing when it may. Compares
// resolved paths by whole components.
std::optional<std::string> workspace_refusal(const std::filesystem::path& workspace,
                                             const std::filesystem::path& data_dir);

}  // namespace vexo::routers
