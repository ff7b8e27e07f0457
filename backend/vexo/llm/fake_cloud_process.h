// Starts the fake cloud of tests/fakes/cloud as a child process on a free port (tests only).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "process/spawn.h"

namespace vexo::llm::fake_process {

struct Child {
  pid_t pid = -1;
  int port = 0;
  halvo::process::Fd out;  // kept open: the fake's standard output
};

inline std::filesystem::path fake_cloud_dir() {
  if (const char* d = std::getenv("HALVO_FAKE_CLOUD_DIR")) return d;
  return std::filesystem::path(__FILE__).parent_path() / "../../../tests/fakes/cloud";
}

// `extra` are further arguments of the fake (for example "--db"). Its stdout stays open in the
// child (the fake prints nothing after its port line); stderr goes to /dev/null.
inline Child start(const std::vector<std::string>& extra = {}) {
  namespace fs = std::filesystem;
  const fs::path dir = fake_cloud_dir();
  // Test processes start in parallel: one installs the modules, the others wait on the lock.
  if (!fs::exists(dir / "node_modules" / ".package-lock.json")) {
    const std::string cmd = "cd '" + dir.string() +
                            "' && flock .npm-ci.lock sh -c '[ -f node_modules/.package-lock.json ]"
                            " || npm ci --no-audit --no-fund --loglevel=error >/dev/null'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("npm ci failed in " + dir.string());
  }
  std::vector<std::string> args{"node", "--import", "tsx", "src/main.ts", "--port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  halvo::process::Spec spec;
  spec.argv = std::move(args);
  spec.env = halvo::process::Environment::current();
  spec.cwd = dir;
  spec.out = halvo::process::Stream::pipe();
  spec.err = halvo::process::Stream::null();
  auto started = halvo::process::spawn(spec);
  Child child;
  child.pid = started.pid;
  child.out = std::move(started.out);
  std::string text;
  char buf[256];
  while (text.find('\n') == std::string::npos) {
    const auto n = ::read(child.out.get(), buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the fake cloud did not start: " + text);
    text.append(buf, static_cast<std::size_t>(n));
  }
  const auto at = text.find("FAKE_CLOUD_PORT=");
  if (at == std::string::npos) throw std::runtime_error("unexpected fake output: " + text);
  child.port = std::stoi(text.substr(at + 16));
  return child;
}

inline void stop(Child& child) {
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGTERM);
  halvo::process::wait(child.pid);
  child.pid = -1;
}

}  // namespace vexo::llm::fake_process
