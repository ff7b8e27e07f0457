// The engine's results are the program's one result type (common/result/result.h): failures
// travel as the texts the interface shows.
#pragma once

#include <optional>

#include "result/result.h"

namespace halvo::recap {

using Ok = halvo::Unit;
using halvo::fail_status;
using halvo::ok_status;
using halvo::Result;
using halvo::Status;

}  // namespace halvo::recap
