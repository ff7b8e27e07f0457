#include "vexo/security/sandbox.h"

#include "vexo/config/home_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "text/text.h"
#include "vexo/security/texts.h"

namespace vexo::security {
namespace fs = std::filesystem;

namespace {

void add_comma_list(std::vector<std::string>& out, std::string_view list) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    auto end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    const auto entry = halvo::text::trim(list.substr(pos, end - pos));
    if (!entry.empty()) out.emplace_back(entry);
    pos = end + 1;
  }
}

}  // namespace

fs::path resolve_path(std::string_view path) {
  fs::path p = config::expand_home(path);
  if (p.is_relative()) p = fs::current_path() / p;
  fs::path out = fs::weakly_canonical(p);
  // "a/b/" resolves with an empty last component; the folder is meant.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

std::vector<fs::path> get_allowed_roots(const config::Settings& s) {
  if (s.FILESYSTEM_MODE == "full") return {};
  std::vector<std::string> raw = {s.WORKSPACE_DIR.string(), s.DATA_DIR.string(),
                                  s.DOCUMENTS_DIR.string()};
  std::error_code ec;
  const auto tmp = fs::temp_directory_path(ec);
  if (!ec) raw.push_back(tmp.string());
  add_comma_list(raw, s.ALLOWED_DIRECTORIES);
  add_comma_list(raw, s.EXTRA_ALLOWED_DIRECTORIES);

  std::vector<fs::path> roots;
  for (const auto& r : raw) {
    if (r.empty()) continue;
    fs::path resolved;
    try {
      resolved = resolve_path(r);
    } catch (const fs::filesystem_error&) {
      continue;  // a root that cannot be resolved admits nothing
    }
    bool seen = false;
    for (const auto& have : roots) seen = seen || have == resolved;
    if (!seen) roots.push_back(std::move(resolved));
  }
  return roots;
}

std::vector<fs::path> get_allowed_roots() { return get_allowed_roots(config::settings()); }

bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

fs::path validate_path(std::string_view path, const config::Settings& s) {
  const fs::path resolved = resolve_path(path);
  if (s.FILESYSTEM_MODE == "full") return resolved;
  const auto roots = get_allowed_roots(s);
  if (roots.empty()) return resolved;
  for (const auto& root : roots) {
    if (is_within(resolved, root)) return resolved;
  }
  std::string shown;
  for (std::size_t i = 0; i < roots.size() && i < 4; ++i) {
    if (i) shown += ", ";
    shown += roots[i].string();
  }
  throw SandboxViolation(texts::kAccessDeniedPrefix + std::string(path) +
                         texts::kAccessDeniedMiddle + shown + texts::kAccessDeniedSuffix);
}

fs::path validate_path(std::string_view path) { return validate_path(path, config::settings()); }

bool is_path_allowed(std::string_view path, const config::Settings& s) {
  try {
    validate_path(path, s);
    return true;
  } catch (const SandboxViolation&) {
    return false;
  }
}

bool is_path_allowed(std::string_view path) { return is_path_allowed(path, config::settings()); }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd open_no_follow(const fs::path& resolved, int flags, mode_t mode) {
  const auto fail = [&](const char* what) {
    throw std::system_error(errno, std::generic_category(),
                            std::string(what) + " " + resolved.string());
  };
  if (!resolved.is_absolute()) {
    errno = EINVAL;
    fail("not an absolute path:");
  }
  std::vector<std::string> parts;
  for (const auto& part : resolved.relative_path()) {
    const auto name = part.string();
    if (name.empty()) continue;
    if (name == "." || name == "..") {
      errno = EINVAL;
      fail("not a resolved path:");
    }
    parts.push_back(name);
  }
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) fail("cannot open");
  if (parts.empty()) {
    UniqueFd fd(::openat(dir.get(), ".", flags | O_CLOEXEC, mode));
    if (!fd) fail("cannot open");
    return fd;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(
        ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) fail("cannot open");
    dir = std::move(next);
  }
  UniqueFd fd(::openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) fail("cannot open");
  return fd;
}

OpenedPath open_validated(std::string_view path, int flags, const config::Settings& s,
                          mode_t mode) {
  fs::path resolved = validate_path(path, s);
  UniqueFd fd = open_no_follow(resolved, flags, mode);
  return {std::move(resolved), std::move(fd)};
}

OpenedPath open_validated(std::string_view path, int flags, mode_t mode) {
  return open_validated(path, flags, config::settings(), mode);
}

}  // namespace vexo::security
