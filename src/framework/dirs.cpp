/*
 * Finds the per-user data folder and the executable's folder from environment variables and
 * procfs, creating nothing on disk.
 */
#include "framework/dirs.h"

#include <cstdlib>
#include <system_error>

namespace halvo::fw {

namespace fs = std::filesystem;

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<fs::path> app_data_dir_for(std::string_view identifier, const EnvLookup& env) {
  if (identifier.empty()) return make_error("the application identifier is empty");
  // An empty or relative XDG_DATA_HOME counts as unset, so "rel" with HOME=/h still gives
  // /h/.local/share/<identifier>.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / std::string(identifier);
  }
  auto home = env("HOME");
  if (!home || home->empty()) return make_error("the home directory is unknown (HOME is not set)");
  return fs::path(*home) / ".local" / "share" / std::string(identifier);
}

Result<fs::path> executable_dir() {
  std::error_code ec;
  // The kernel's link names the binary itself, whatever the working directory or argv[0].
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("cannot resolve the executable: " + ec.message());
  return exe.parent_path();
}

}  // namespace halvo::fw
