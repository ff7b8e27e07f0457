/*
 * Turns requested names and paths into folders. A project name must pass is_plain_name before it
 * is joined to PROJECTS_DIR. A path inside a project is resolved first and compared with the root
 * afterwards, since links and ".." can change where it ends.
 */
#include "vexo/apps/project_folder.h"

#include <string>
#include <system_error>

#include "net/http.h"
#include "text/text.h"
#include "vexo/security/sandbox.h"

namespace vexo::apps {

namespace fs = std::filesystem;

std::string kebab_name(std::string_view requested, std::string_view fallback) {
  std::string out;
  bool dash = false;
  for (char c : halvo::text::ascii_lower(requested)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The dash is written only when a further letter or digit follows, so none stands at either
      // end: " My  App! " becomes "my-app".
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += c;
    } else {
      dash = true;
    }
  }
  return out.empty() ? std::string(fallback) : out;
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the view would end just before the
  // NUL.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

fs::path _validate_project(std::string_view name, const config::Settings& s) {
  if (is_plain_name(name)) {
    fs::path folder = s.PROJECTS_DIR / fs::path(std::string(name));
    // With the error_code overload a failed stat counts as no folder instead of throwing.
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return folder;
  }
  throw net::HttpError(404, "Project not found: " + std::string(name));
}

fs::path _validate_project(std::string_view name) { return _validate_project(name, config::settings()); }

fs::path resolve_inside(const fs::path& app_root, std::string_view requested) {
  if (requested.find('\0') != std::string_view::npos) throw net::HttpError(403, "Path traversal not allowed");
  // An absolute request replaces app_root in this join, so the check below is what holds it
  // inside.
  const fs::path joined = app_root / fs::path(std::string(requested));
  const fs::path resolved = security::resolve_path(joined.string());
  if (!security::is_within(resolved, app_root)) throw net::HttpError(403, "Path traversal not allowed");
  return resolved;
}

}  // namespace vexo::apps
