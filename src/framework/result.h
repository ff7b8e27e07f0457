// The framework's results are the program's one result type (common/result/result.h).
#pragma once

#include <optional>

#include "result/result.h"

namespace halvo::fw {

using halvo::Error;
using halvo::make_error;
using halvo::ok_status;
using halvo::Result;
using halvo::Status;
using halvo::Unit;

}  // namespace halvo::fw
