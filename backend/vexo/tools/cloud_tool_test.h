// The tool tests against the fake cloud: signed in to a team, a window recording what the hub
// broadcasts, and a tool run through its handler (as the tool routes call it, or for an
// agent's conversation).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/fake_cloud_driver.h"
#include "testing/run_io.h"
#include "testing/window_recorder.h"
#include "vexo/agent/agent_context.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/tools/dispatch.h"

namespace vexo::tools::test_support {

class CloudToolTest : public llm::fake_cloud::TeamCloudTest {
 protected:
  void SetUp() override {
    TeamCloudTest::SetUp();
    ws_manager().connect(window_);
  }
  void TearDown() override {
    ws_manager().disconnect(window_);
    TeamCloudTest::TearDown();
  }
  std::string tool(const std::string& name, boost::json::object args, AgentContext* agent = nullptr) {
    auto ctx = agent ? ToolContext(*agent) : ToolContext::tunnel();
    return halvo::testing::run_io(handler_map().at(name).run(ctx, args));
  }
  void sign_out() {
    llm::get_halvo_auth_client().clear_tokens();
    llm::drop_cloud_db_client();
  }

  std::shared_ptr<halvo::testing::WindowRecorder> window_ =
      std::make_shared<halvo::testing::WindowRecorder>();
};

}  // namespace vexo::tools::test_support
