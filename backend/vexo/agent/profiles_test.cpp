#include "vexo/agent/profiles.h"

#include <gtest/gtest.h>

#include "vexo/agent/test_support.h"

namespace vexo {
namespace {

using test_support::LogCapture;
using test_support::TempDir;
using test_support::write_file;

class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::install_test_settings(dir_.path() / "data"); }
  TempDir dir_;
};

TEST_F(ProfilesTest, MalformedIdsAreRefusedWithTheirMessage) {
  struct Case {
    std::string id;
    const char* message;
  };
  const Case cases[] = {
      {"", "agent_id must be 1-64 characters"},
      {std::string(65, 'a'), "agent_id must be 1-64 characters"},
      {"Writer", "agent_id must contain only lowercase letters, digits, hyphens, and underscores"},
      {"../etc", "agent_id must contain only lowercase letters, digits, hyphens, and underscores"},
      {"a b", "agent_id must contain only lowercase letters, digits, hyphens, and underscores"},
  };
  for (const auto& c : cases) {
    try {
      load_profile(c.id);
      ADD_FAILURE() << "accepted: " << c.id;
    } catch (const InvalidAgentId& e) {
      EXPECT_STREQ(e.what(), c.message) << c.id;
    }
  }
  EXPECT_FALSE(load_profile(std::string(64, 'a')).has_value());  // valid, just not there
}

TEST_F(ProfilesTest, ProfilesComeFromTheAgentsFolder) {
  write_file(agent_profiles_dir() / "writer.json", R"({"name": "Plume", "model": "m"})");
  write_file(agent_profiles_dir() / "nameless.json", R"({"model": "m"})");
  write_file(agent_profiles_dir() / "broken.json", R"({"name": )");
  write_file(agent_profiles_dir() / "list.json", R"(["not", "an", "object"])");

  const auto def = load_profile("vexo");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->name, "Zarel");

  const auto writer = load_profile("writer");
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->name, "Plume");
  EXPECT_EQ(writer->fields.at("model").as_string(), "m");

  const auto nameless = load_profile("nameless");
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->name, "nameless");

  LogCapture logs;
  EXPECT_FALSE(load_profile("broken"));
  EXPECT_FALSE(load_profile("list"));
  EXPECT_FALSE(load_profile("missing"));
  EXPECT_EQ(logs.count("warning: Could not read agent profile"), 2u);
}

}  // namespace
}  // namespace vexo
