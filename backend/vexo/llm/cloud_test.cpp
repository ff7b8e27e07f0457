// The one interface to the cloud: the installed implementation answers while it is installed.
#include "vexo/llm/cloud.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "vexo/config/settings.h"
#include "vexo/llm/maker_cloud.h"
#include "testing/stub_cloud.h"

namespace vexo::llm {
namespace {

// Each stub takes over when constructed and hands back to the previous one when destroyed, so the
// nested scopes below check installation as a stack.
TEST(Cloud, TheInstalledOneAnswersUntilItGoes) {
  Cloud* before = installed_cloud();
  {
    StubCloud outer;
    outer.script.is_signed_in = [] { return true; };
    EXPECT_EQ(&cloud(), &outer);
    EXPECT_TRUE(cloud().is_signed_in());
    {
      StubCloud inner;
      EXPECT_EQ(&cloud(), &inner);
      // The inner stub has no script for this question and answers false; a true here would mean
      // that the outer stub's script was still being asked.
      EXPECT_FALSE(cloud().is_signed_in());
    }
    EXPECT_EQ(&cloud(), &outer);
  }
  EXPECT_EQ(installed_cloud(), before);
  // Nothing installed: the cloud of this library, signed out.
  EXPECT_NE(dynamic_cast<MakerCloud*>(&cloud()), nullptr);
}

// One row for nothing at all, then one for each of the four sources alone, so each must be enough
// without the others.
TEST(Cloud, ModelCallsNeedAKeyOrTheCloudsGatewayOrProxy) {
  struct Case {
    const char* openai;
    const char* anthropic;
    bool gateway;
    bool proxy;
    bool expected;
  };
  const Case cases[] = {
      {"", "", false, false, false}, {"k", "", false, false, true},
      {"", "k", false, false, true}, {"", "", true, false, true},
      {"", "", false, true, true},
  };
  const halvo::testing::TempDir dir("vexo-cloud");
  auto s = config::Settings::build(config::EnvMap{{"HALVO_PHONE_DATA_PATH", dir.path().string()}},
                                  dir.path());
  // Every row gets its own stub, destroyed before the next row, because its scripts refer to that
  // row's `c`.
  for (const auto& c : cases) {
    StubCloud stub;
    stub.script.is_orbek_proxy_available = [&] { return c.gateway; };
    stub.script.is_proxy_active = [&] { return c.proxy; };
    s.OPENAI_API_KEY = c.openai;
    s.ANTHROPIC_API_KEY = c.anthropic;
    EXPECT_EQ(has_llm_key(s), c.expected)
        << c.openai << "|" << c.anthropic << "|" << c.gateway << "|" << c.proxy;
  }
}

}  // namespace
}  // namespace vexo::llm
