// What tests of child processes look at: the processes of a group left running.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace vexo::test_support {

// The names (as in /proc/<pid>/stat) of the processes of process group `pgid` that are not
// zombies (their parent may not reap them).
inline std::vector<std::string> live_names_in_group(int pgid) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while its stat file is read fails the read (ESRCH): it is gone.
    std::string stat;
    try {
      std::ifstream in(e.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') names.push_back(stat.substr(open + 1, close - open - 1));
  }
  return names;
}

// How many of them there are.
inline int live_in_group(int pgid) { return static_cast<int>(live_names_in_group(pgid).size()); }

// Live processes with an argument equal to `arg` (a marker the test gave its command).
inline int live_with_argument(const std::string& arg) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline, stat;
    try {
      std::ifstream in(e.path() / "cmdline");
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      std::ifstream st(e.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(st), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::istringstream args(cmdline);
    for (std::string a; std::getline(args, a, '\0');) {
      if (a == arg) {
        ++n;
        break;
      }
    }
  }
  return n;
}

}  // namespace vexo::test_support
