// The launchers of stdio MCP servers (npx, pipx, uvx) on machines that lack them: npx beside a
// known node, uv found on the search path, named by HALVO_PHONE_UV_PATH, or downloaded once
// into the runtimes folder, checked against its pinned SHA-256 and unpacked member by member.
// Thread: the loop thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "process/spawn.h"

namespace vexo::mcp {

inline constexpr std::string_view UV_VERSION = "0.7.2";
inline constexpr std::size_t kMaxUvArchiveBytes = 64u << 20;

// Asset name → the release's published SHA-256 (the Windows zip has none).
const std::map<std::string, std::string, std::less<>>& uv_checksums();

// The release asset for a system and machine name (as uname gives them); throws
// std::runtime_error "Unsupported platform: {system} {machine}".
std::string uv_asset(std::string_view system, std::string_view machine);

// What tests replace in-process.
struct RuntimeHooks {
  std::map<std::string, std::string, std::less<>> checksums = uv_checksums();
  // The environment whose PATH and HALVO_PHONE_* variables are read (the children's).
  std::function<halvo::process::Environment()> environment;
  // (system, machine); unset: this machine's.
  std::optional<std::pair<std::string, std::string>> platform;
  // Replaces the runtimes folder (otherwise decided once per process).
  std::optional<std::filesystem::path> runtimes_dir;
  std::chrono::milliseconds network_wait{60'000};
};
RuntimeHooks& runtime_hooks();

// DATA_PATH/runtimes (HALVO_PHONE_DATA_PATH), else ~/.vexo/runtimes; created on first use.
std::filesystem::path runtimes_dir();

// A command with npx, pipx or uvx redirected to an available runtime when the launcher
// itself is missing; otherwise unchanged. Never throws.
boost::asio::awaitable<std::vector<std::string>> _resolve_command(std::vector<std::string> words);
// The command prefix that runs a Python package through uv, or nothing.
boost::asio::awaitable<std::optional<std::vector<std::string>>> ensure_uv();
// An npx executable, or nothing.
std::optional<std::string> ensure_npx();

// Downloads, checks and unpacks uv into runtimes_dir()/uv unless it is there; its path.
// Throws std::runtime_error.
boost::asio::awaitable<std::filesystem::path> download_uv();

// Writes the regular-file members of a gzip-compressed tar whose base name is in `names`
// into `dest` under that base name, owner-executable (through a temporary name, then renamed).
// Members with an absolute path or a ".." step, links and other kinds are skipped. The names
// written. Throws std::runtime_error for an archive that cannot be read. Blocking.
std::vector<std::string> unpack_named_members(std::string_view archive, const std::filesystem::path& dest,
                                              const std::vector<std::string>& names);

}  // namespace vexo::mcp
