// Starting the server under test of a benchmark as a child process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// The first line that `cmd`, run by the shell, writes to its standard output (a reference
// program's figures).
inline std::string first_output_line(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[65536];
  while (fgets(buf, sizeof buf, p)) {
    out += buf;
    if (!out.empty() && out.back() == '\n') break;
  }
  pclose(p);
  return out;
}

// Starts `argv` (looked up on PATH) in `cwd` (nullptr: ours) with our environment; exits the
// benchmark when it cannot.
inline pid_t launch(const std::vector<std::string>& argv, const char* cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    std::exit(1);
  }
  return pid;
}

// Splits the cores this benchmark may use (`taskset -c 6,7 <bench>`) between the server under
// test and ourselves: the server gets the first, this process keeps the others. Returns the
// server's core for `taskset -c`. With a single core both share it.
inline std::string server_core() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return "0";
  int first = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &mine)) {
      first = c;
      break;
    }
  }
  if (first < 0) return "0";
  cpu_set_t rest = mine;
  CPU_CLR(first, &rest);
  if (CPU_COUNT(&rest) > 0) sched_setaffinity(0, sizeof rest, &rest);
  return std::to_string(first);
}

// A port that was free a moment ago (bound and released at once, before the child binds it;
// a net::Server would keep its acceptor open until the loop runs again).
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "no free port\n");
    std::exit(1);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace bench
