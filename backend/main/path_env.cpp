// The PATH enrichment of start-up.
#include "main/lifespan.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "vexo/config/child_env.h"

namespace vexo {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The order of the result is the order of precedence, because enriched_path keeps it when it
// builds the prefix: the default node version of nvm first, then the fixed system folders, then
// ~/.local/bin. Only the nvm folder is checked for existence here; the others are checked in
// enriched_path.
std::vector<fs::path> path_candidates(const std::string& home, const std::string& nvm_dir) {
  std::vector<fs::path> out;
  if (!nvm_dir.empty()) {
    std::ifstream in(fs::path(nvm_dir) / "alias" / "default");
    std::string version;
    if (in && std::getline(in, version)) {
      const auto first = version.find_first_not_of(" \t\r\n");
      const auto last = version.find_last_not_of(" \t\r\n");
      version = first == std::string::npos ? "" : version.substr(first, last - first + 1);
      // nvm writes the alias either as "20.11.1" or as "v20.11.1".
      if (!version.empty() && version.front() == 'v') version.erase(0, 1);
      if (!version.empty()) {
        // An alias file holding "v20.11.1" or "20.11.1" leads to versions/node/v20.11.1/bin. An
        // alias that matches no installed folder adds nothing.
        const fs::path bin = fs::path(nvm_dir) / "versions" / "node" / ("v" + version) / "bin";
        std::error_code ec;
        if (fs::is_directory(bin, ec)) out.push_back(bin);
      }
    }
  }
  for (const char* d : {"/usr/local/bin", "/usr/local/sbin", "/snap/bin"}) out.emplace_back(d);
  if (!home.empty()) out.push_back(fs::path(home) / ".local" / "bin");
  return out;
}

// Puts in front of `path` the candidates that exist and are not in it yet. With
// "/usr/bin:/snap/bin" and the existing candidates /usr/local/bin and /snap/bin, the result is
// "/usr/local/bin:/usr/bin:/snap/bin". Entries are compared as whole strings, so "/snap/bin/"
// would not count as "/snap/bin".
std::string enriched_path(const std::string& path, const std::vector<fs::path>& candidates) {
  std::vector<std::string> entries;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    entries.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  std::string prefix;
  std::vector<std::string> added;
  for (const auto& c : candidates) {
    const std::string s = c.string();
    std::error_code ec;
    if (!fs::is_directory(c, ec)) continue;
    if (std::find(entries.begin(), entries.end(), s) != entries.end()) continue;
    if (std::find(added.begin(), added.end(), s) != added.end()) continue;
    added.push_back(s);
    prefix += s + ":";
  }
  if (prefix.empty()) return path;
  // Without this the result would end in a colon, and an empty PATH entry means the current
  // directory.
  if (path.empty()) prefix.pop_back();
  return prefix + path;
}

void enrich_path() {
  const char* home = std::getenv("HOME");
  const char* nvm = std::getenv("NVM_DIR");
  const std::string home_dir = home ? home : "";
  // An NVM_DIR that is set but empty counts as unset and falls back to ~/.nvm.
  std::string nvm_dir = nvm && *nvm ? nvm : (home_dir.empty() ? "" : home_dir + "/.nvm");
  const char* path = std::getenv("PATH");
  const std::string current = path ? path : "";
  const std::string next = enriched_path(current, path_candidates(home_dir, nvm_dir));
  if (next == current) return;
  ::setenv("PATH", next.c_str(), 1);
  config::set_child_variable("PATH", next);
}

}  // namespace vexo
