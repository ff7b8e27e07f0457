// The Node.js runtime: finds a usable node and npm (shipped with the program, on the system's
// PATH, or installed by us under DATA_DIR/node), prefers one by a fixed rule, installs the
// pinned release when none exists (checked against its digest, unpacked member by member),
// and gives commands an environment whose PATH reaches the chosen installation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "process/spawn.h"
#include "vexo/coding/node_archive.h"
#include "vexo/utils/async_mutex.h"

namespace vexo::coding {

inline constexpr std::string_view NODE_VERSION = "v22.14.0";
inline constexpr std::uint64_t MINIMUM_DISK_SPACE_MB = 200;
inline constexpr int kMinSystemMajor = 20;

// Archive name → the release's published SHA-256.
const std::map<std::string, std::string, std::less<>>& node_checksums();

struct NodeInfo {
  std::string status;  // "not_found", "bundled", "system", "managed", "error"
  std::optional<std::string> version;
  std::optional<std::string> node_path;
  std::optional<std::string> npm_path;
  std::optional<std::string> source;
  std::optional<std::string> error;
  // {status, version, node_path, npm_path, source}
  boost::json::object to_json() const;
};

// os and arch of the release names ("linux", "x64"); throws std::runtime_error "Unsupported
// OS: …" or "Unsupported architecture: …" for others (names in lower case).
std::pair<std::string, std::string> node_platform(std::string_view sysname, std::string_view machine);
// The major version of a `node --version` text ("v22.3.0", "22.3.0" → 22; "abc" → nothing).
std::optional<int> node_major_version(std::string_view version);

// What tests replace in-process (never through a setting or the environment).
struct NodeHooks {
  std::map<std::string, std::string, std::less<>> checksums = node_checksums();
  // Free bytes of the file system holding the folder; nothing when it cannot be read.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes;
  // The environment detection searches and get_env starts from.
  std::function<halvo::process::Environment()> environment;
  UnpackLimits limits;
  std::chrono::milliseconds download_timeout{300'000};
};

// Thread: the loop thread only. Detection runs `node --version` (up to 5 s) on the blocking
// pool; the download streams on the loop and is checked and unpacked on the pool.
class NodeManager {
 public:
  explicit NodeManager(std::filesystem::path managed_dir);

  // Each of these detects once, on the first use of any of them.
  boost::asio::awaitable<bool> is_available();
  boost::asio::awaitable<std::optional<std::string>> get_node_path();
  boost::asio::awaitable<std::optional<std::string>> get_npm_path();
  // The base environment with PATH starting at the chosen installation's program folder
  // (unchanged when the system's node is preferred).
  boost::asio::awaitable<halvo::process::Environment> get_env();
  boost::asio::awaitable<NodeInfo> get_info();
  // Detects again; installs the pinned release when nothing is found. Never throws: a failure
  // is a NodeInfo with status "error".
  boost::asio::awaitable<NodeInfo> ensure_node();

  NodeHooks& hooks() { return hooks_; }
  const std::filesystem::path& managed_dir() const { return managed_dir_; }

 private:
  struct Found {
    std::optional<std::filesystem::path> node;
    std::optional<std::filesystem::path> npm;
  };
  boost::asio::awaitable<void> detect();
  boost::asio::awaitable<void> detect_once();
  boost::asio::awaitable<void> download();
  bool system_preferred() const;
  bool available() const;
  std::optional<std::filesystem::path> preferred(bool npm) const;
  halvo::process::Environment base_environment() const;
  std::filesystem::path managed_bin() const;

  std::filesystem::path managed_dir_;
  NodeHooks hooks_;
  utils::AsyncMutex install_lock_;
  Found resource_;
  Found system_;
  Found managed_;
  std::optional<int> system_major_;
  bool detected_ = false;
};

// The one manager (DATA_DIR/node), made on first use.
NodeManager& get_node_manager();
// Tests: a fresh manager on the current settings, replacing the one before.
NodeManager& reset_node_manager();

}  // namespace vexo::coding
