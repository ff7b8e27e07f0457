// The environment every child process of the backend starts with.
//
// The process environment is read once, at start-up (after the PATH is enriched), and never
// changed afterwards: keys saved or cleared while the backend runs change this copy instead,
// so threads that start children never race a writer of the process environment.
//
// Thread safety: any thread.
#pragma once

#include <string_view>

#include "process/spawn.h"

namespace vexo::config {

// The start-up environment with the changes made since.
halvo::process::Environment child_environment();

void set_child_variable(std::string_view key, std::string_view value);
void unset_child_variable(std::string_view key);

}  // namespace vexo::config
