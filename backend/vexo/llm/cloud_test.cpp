// The one interface to the cloud: the installed implementation answers while it is installed.
#include "vexo/llm/cloud.h"

#include <gtest/gtest.h>

#include "vexo/llm/maker_cloud.h"
#include "vexo/llm/stub_cloud.h"

namespace vexo::llm {
namespace {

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
      EXPECT_FALSE(cloud().is_signed_in());
    }
    EXPECT_EQ(&cloud(), &outer);
  }
  EXPECT_EQ(installed_cloud(), before);
  // Nothing installed: the cloud of this library, signed out.
  EXPECT_NE(dynamic_cast<MakerCloud*>(&cloud()), nullptr);
}

}  // namespace
}  // namespace vexo::llm
