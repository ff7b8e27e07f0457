// The capture commands over the meeting capture engine of src/recap: the engine's results become
// the commands' answers and its health events go out through the application handle.
#pragma once

#include <memory>

#include "capture_service.h"
#include "recap/capture.h"

namespace halvo::shell {

// `config` may leave the backend port and token empty: they are then read from the backend
// supervisor at every start (its port and per-launch token).
std::unique_ptr<CaptureService> make_engine_capture_service(recap::EngineConfig config = {});

}  // namespace halvo::shell
