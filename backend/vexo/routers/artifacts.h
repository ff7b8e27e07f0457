// The artifacts' dev-server revival: the wait after a restarted dev server's start, which tests
// step, and the reading of an artifact address's port.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "net/sleep.h"

namespace vexo::routers {

struct ArtifactTimings {
  std::chrono::milliseconds restart_wait{3000};  // given to a restarted dev server to come up
  net::SleepFn sleep;                            // empty: the loop's timer
};
// Thread: the loop.
ArtifactTimings& artifact_timings();

// The port written in an address ("http://localhost:5173/x" → 5173); nothing when it names
// none. Throws std::invalid_argument when the port is not a number from 1 to 65535.
std::optional<int> explicit_port(std::string_view url);

}  // namespace vexo::routers
