// Shared by the tests of the core's libraries: settings on a temporary data folder and a wall
// clock the test moves, with the backend's test support (backend/testing, common/testing).
#pragma once

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/runtime.h"
#include "vexo/config/settings.h"
#include "testing/log_capture.h"
#include "testing/run_io.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vexo::test_support {

using halvo::testing::LogCapture;
using halvo::testing::read_file;
using halvo::testing::eventually;
using halvo::testing::run_io;
using halvo::testing::run_io_for;
using halvo::testing::run_io_until;
using halvo::testing::TempDir;
using halvo::testing::write_file;

// Installs process-wide settings whose data folder is `data_dir` (program folder beside it).
inline config::Settings& install_test_settings(const std::filesystem::path& data_dir,
                                               config::EnvMap env = {}) {
  env.emplace("HALVO_PHONE_DATA_PATH", data_dir.string());
  return config::install_settings(
      config::Settings::build(env, data_dir.parent_path() / "program"));
}

// The wall clock of net::clock(), set by the test; restored on destruction.
class FakeWallClock {
 public:
  explicit FakeWallClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now())
      : now_(std::make_shared<std::chrono::system_clock::time_point>(start)),
        saved_(net::clock().now_system) {
    auto now = now_;
    net::clock().now_system = [now] { return *now; };
  }
  ~FakeWallClock() { net::clock().now_system = saved_; }
  FakeWallClock(const FakeWallClock&) = delete;
  FakeWallClock& operator=(const FakeWallClock&) = delete;

  std::chrono::system_clock::time_point now() const { return *now_; }
  void advance(std::chrono::system_clock::duration d) { *now_ += d; }
  void set(std::chrono::system_clock::time_point t) { *now_ = t; }

 private:
  std::shared_ptr<std::chrono::system_clock::time_point> now_;
  std::function<std::chrono::system_clock::time_point()> saved_;
};

// The local zone (TZ) set to `zone` while it lives.
class LocalZone {
 public:
  explicit LocalZone(const std::string& zone) : env_(std::in_place, "TZ", zone) { tzset(); }
  ~LocalZone() {
    env_.reset();
    tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<halvo::testing::ScopedEnv> env_;
};

}  // namespace vexo::test_support
