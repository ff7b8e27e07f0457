// The machine profile of the computer scan: the system, development tools, package managers
// and applications found by probing, as Markdown. Every probe runs one program with an
// argument list (no shell) for at most 10 s; a probe that cannot start, times out or prints
// text that is not UTF-8 counts as empty. The macOS probes (sw_vers, sysctl, /Applications)
// run only when the host says it is one.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/runtime.h"
#include "process/spawn.h"

namespace vexo::routers {

struct ScanHost {
  halvo::process::Environment env;  // the probes' environment; SHELL is read from it
  bool macos = false;
  std::filesystem::path applications = "/Applications";
  std::chrono::milliseconds probe_timeout{10'000};
};

// This machine: the children's environment, macOS when built for it.
ScanHost this_machine();

// The version in a probe's output: nothing for empty or error output, else the first
// "digits.digits(.digits)*" run, or the whole output when there is none.
std::optional<std::string> probe_version(std::string_view output);
// A byte count in B, KB, MB, GB, TB or PB ("16.0 GB").
std::string human_bytes(double bytes);

net::awaitable<std::string> scan_computer(const ScanHost& host);

}  // namespace vexo::routers
