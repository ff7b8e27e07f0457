// Application folders: a folder directly under PROJECTS_DIR, or a symbolic link there to a
// folder elsewhere; its folder name is the application's name everywhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vexo/config/settings.h"

namespace vexo::apps {

// Whether `name` can name an entry directly in a folder: not empty, not "." or "..", and
// holding neither "/" nor "\" nor a NUL character.
bool is_plain_name(std::string_view name);

// A requested project name as a folder name: lower case, every run of characters other than
// a-z and 0-9 one "-", "-" trimmed from both ends; `fallback` when nothing is left.
std::string kebab_name(std::string_view requested, std::string_view fallback);

// PROJECTS_DIR/name when that is a folder (a symbolic link to one counts). Otherwise, and for
// every name that is not a plain name, throws net::HttpError 404 "Project not found: {name}".
// Blocking only for one stat.
std::filesystem::path _validate_project(std::string_view name, const config::Settings& s);
std::filesystem::path _validate_project(std::string_view name);

// `requested` (relative to the application folder, or absolute) joined to `app_root` (the
// application folder, resolved) and resolved: links followed, "." and ".." removed. Throws
// net::HttpError 403 "Path traversal not allowed" unless the result is `app_root` itself or
// lies below it, compared by whole components. Blocking (it reads links).
std::filesystem::path resolve_inside(const std::filesystem::path& app_root, std::string_view requested);

}  // namespace vexo::apps
