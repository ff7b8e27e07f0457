// Shared by the tool tests: a temporary data folder behind fresh process-wide settings, and a
// tool run through its handler as the tunnel calls it.
#pragma once

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <filesystem>
#include <string>
#include <utility>

#include "vexo/agent/test_support.h"
#include "vexo/tools/dispatch.h"

namespace vexo::tools::test_support {

using namespace vexo::test_support;

// Settings whose data folder is `<temporary>/data` (`env` added to their environment).
class ToolWorkspaceTest : public ::testing::Test {
 protected:
  explicit ToolWorkspaceTest(config::EnvMap env = {})
      : settings_(install_test_settings(dir_.path() / "data", std::move(env))) {}

  // Runs `tool` with `args` and returns its answer.
  std::string call(const std::string& tool, boost::json::object args) {
    auto ctx = ToolContext::tunnel();
    return run_io(handler_map().at(tool).run(ctx, args));
  }

  TempDir dir_;
  config::Settings& settings_;
};

}  // namespace vexo::tools::test_support
