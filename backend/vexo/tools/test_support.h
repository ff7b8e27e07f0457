// Shared by the tool tests: a temporary data folder behind fresh process-wide settings, and a
// tool run through its handler as the tunnel calls it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo/agent/test_support.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/executor.h"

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

// The model's result of one call of `tool` through the executor of `agent`'s run.
inline std::string executor_result(AgentContext& agent, const std::string& tool,
                                   const boost::json::object& args) {
  std::string result;
  auto exec = create_tool_executor(agent);
  llm::ToolOutputSink sink = [&result](llm::ToolOutput o) -> net::awaitable<void> {
    if (o.result) result = std::move(*o.result);
    co_return;
  };
  run_io(exec(tool, boost::json::serialize(args), "call-1", sink));
  return result;
}

// For its life, the named tools (every tool of the handler map when none is named) count as
// carried by this build, as they will once their families are built: the catalogue offers them
// and the prompt names them. Their handlers still answer "not available".
class ToolsAvailable {
 public:
  explicit ToolsAvailable(std::initializer_list<std::string_view> names = {}) {
    auto& map = handler_map_for_tests();
    const auto mark = [&](const std::string& name, HandlerEntry& entry) {
      if (entry.available) return;
      entry.available = true;
      marked_.push_back(name);
    };
    if (names.size() == 0) {
      for (auto& [name, entry] : map) mark(name, entry);
    }
    for (std::string_view n : names) {
      auto it = map.find(n);
      if (it != map.end()) mark(it->first, it->second);
    }
  }
  ~ToolsAvailable() {
    for (const auto& name : marked_) handler_map_for_tests().at(name).available = false;
  }
  ToolsAvailable(const ToolsAvailable&) = delete;
  ToolsAvailable& operator=(const ToolsAvailable&) = delete;

 private:
  std::vector<std::string> marked_;
};

}  // namespace vexo::tools::test_support

// What the tool tests name without qualification.
namespace vexo::tools {
namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::run_io;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
}  // namespace vexo::tools
