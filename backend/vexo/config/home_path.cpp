/*
 * Reads HOME anew on each call and puts it in place of a leading "~": with HOME=/home/u, "~/a"
 * becomes /home/u/a.
 */
#include "vexo/config/home_path.h"

#include <cstdlib>
#include <string>

namespace vexo::config {

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return "/";
}

std::filesystem::path expand_home(std::string_view path) {
  if (path == "~") return home_folder();
  if (path.starts_with("~/")) return home_folder() / std::string(path.substr(2));
  return std::string(path);
}

}  // namespace vexo::config
