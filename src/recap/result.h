// The engine's results are the program's one result type (common/result/result.h): failures
// travel as the texts the interface shows.
#pragma once

#include <cstring>
#include <optional>
#include <string>

#include "result/result.h"

namespace halvo::recap {

using Ok = halvo::Unit;
using halvo::fail_status;
using halvo::ok_status;
using halvo::Result;
using halvo::Status;

// The text of a failed system call's errno.
inline std::string os_error(int err) { return std::strerror(err); }

}  // namespace halvo::recap
