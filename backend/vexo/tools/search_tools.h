// What the search tools (grep, glob_files, search_files) may use, replaceable by tests and
// benchmarks. Thread: the loop thread.
#pragma once

#include <chrono>

namespace vexo::tools {

struct SearchOptions {
  bool use_ripgrep = true;  // false: our own walk even when rg is on the path
  // The walk of our own search ends by this time, answering with what it found.
  std::chrono::milliseconds walk_deadline{60'000};
};

SearchOptions& search_options();

}  // namespace vexo::tools
