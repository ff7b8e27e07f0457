// A one-shot scan of the user's own machine for hints of who they are and what they work on:
// identity (full name, git and npm author, SSH key comment), environment, developer tools,
// notable files and projects, and interests from browser bookmarks and history. Nothing is
// stored or sent; values of shell exports are never read out, only their names.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "process/spawn.h"

namespace vexo::senses {

struct DiscoveryHost {
  std::filesystem::path home;
  // The children's environment; USER, LANG, SHELL and PATH are read from it.
  halvo::process::Environment env;
  // The macOS-only steps (dscl, system_profiler, defaults, plutil, /Applications) run only on
  // such a host.
  bool macos = false;
  std::filesystem::path applications = "/Applications";
  // The managed Node.js runtime's node, when it is available.
  std::optional<std::filesystem::path> managed_node;
  std::chrono::milliseconds program_timeout{5000};
};

// This user: HOME and the children's environment of the backend; `managed_node` is left to
// the caller (the Node.js manager answers on the loop).
DiscoveryHost this_user();

// Runs the scan. Blocking (about a dozen programs of at most 5 s each): call it off the loop.
boost::json::object discover_user(const DiscoveryHost& host);

}  // namespace vexo::senses
