/*
 * Checks the profile store against real files: which ids are refused, how file contents become
 * profiles, and the exact text a save writes. The fixture hands a temporary data path to the test
 * settings before each test, and the tests then find the folder through agent_profiles_dir(). JSON
 * is compared as whole strings, so a change of field order, spacing or number form fails here.
 */
#include "vexo/agent/profiles.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "vexo/agent/test_support.h"

namespace vexo {
namespace {

using test_support::LogCapture;
using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;
namespace json = boost::json;

// GoogleTest builds a new fixture object for each test, so every test gets its own directory. The
// directory is a member, hence it exists before SetUp uses its path.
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
  // The 65-character id is one over the limit, and the 64-character one after the loop sits
  // exactly on it.
  const Case cases[] = {
      {"", "agent_id must be 1-64 characters"},
      {std::string(65, 'a'), "agent_id must be 1-64 characters"},
      {"Writer", "agent_id must contain only lowercase letters, digits, hyphens, and underscores"},
      {"../etc", "agent_id must contain only lowercase letters, digits, hyphens, and underscores"},
      {"a b", "agent_id must contain only lowercase letters, digits, hyphens, and underscores"},
  };
  for (const auto& c : cases) {
    // Caught by hand because the message is compared too. The failure line is reached only if the
    // call returns normally.
    try {
      load_profile(c.id);
      ADD_FAILURE() << "accepted: " << c.id;
    } catch (const InvalidAgentId& e) {
      EXPECT_STREQ(e.what(), c.message) << c.id;
    }
  }
  EXPECT_FALSE(load_profile(std::string(64, 'a')).has_value());  // valid, just not there
}

TEST_F(ProfilesTest, ProfilesComeFromTheAgentsFolderWithTheirDefaults) {
  // One usable file with an unknown key, then three that each fail differently: no name, JSON cut
  // short, and an array at the top level.
  write_file(agent_profiles_dir() / "writer.json",
             R"({"agent_id": "writer", "name": "Plume", "model": "m", "extra": 1})");
  write_file(agent_profiles_dir() / "nameless.json", R"({"agent_id": "nameless", "model": "m"})");
  write_file(agent_profiles_dir() / "broken.json", R"({"name": )");
  write_file(agent_profiles_dir() / "list.json", R"(["not", "an", "object"])");

  const auto def = load_profile("vexo");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->name, "Vexo");
  // Boost's own serializer writes 0.7 as 7E-1. Saved files use another writer, which gives plain
  // decimals such as 0.2.
  EXPECT_EQ(json::serialize(def->fields),
            R"({"agent_id":"vexo","name":"Vexo","description":"The primary living computer agent",)"
            R"("soul":null,"model":null,"temperature":7E-1,"max_tool_calls":100,"tools":null,)"
            R"("excluded_tools":[],"workspace":null,"channels":[],"system_prompt_prefix":null,)"
            R"("auto_start":false})");

  const auto writer = load_profile("writer");
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->name, "Plume");
  EXPECT_EQ(writer->fields.at("model").as_string(), "m");
  EXPECT_EQ(writer->fields.size(), 13u);  // "extra" is no field
  EXPECT_EQ(writer->fields.at("max_tool_calls").as_int64(), 100);

  LogCapture logs;
  EXPECT_FALSE(load_profile("nameless"));
  EXPECT_FALSE(load_profile("broken"));
  EXPECT_FALSE(load_profile("list"));
  EXPECT_FALSE(load_profile("missing"));
  // Three warnings for four failed loads: a missing file returns before anything is read and logs
  // nothing.
  EXPECT_EQ(logs.count("warning: Could not read agent profile"), 3u);

  // The list: the default first, then the readable files.
  std::vector<std::string> ids;
  for (const auto& p : list_profiles()) ids.push_back(p.id);
  // Only one file is readable, so the check does not depend on directory order.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], "vexo");
  EXPECT_EQ(ids[1], "writer");
}

TEST_F(ProfilesTest, ASavedProfileIsItsThirteenFieldsInOrderWithoutATrailingNewline) {
  auto p = profile_from_record(json::object{{"agent_id", "writer"}, {"name", "Écrivain"}});
  ASSERT_TRUE(p);
  p->fields["temperature"] = 0.2;
  save_profile(*p);
  const std::string text = read_file(agent_profiles_dir() / "writer.json");
  EXPECT_EQ(text,
            "{\n  \"agent_id\": \"writer\",\n  \"name\": \"Écrivain\",\n  \"description\": \"\",\n"
            "  \"soul\": null,\n  \"model\": null,\n  \"temperature\": 0.2,\n"
            "  \"max_tool_calls\": 100,\n  \"tools\": null,\n  \"excluded_tools\": [],\n"
            "  \"workspace\": null,\n  \"channels\": [],\n  \"system_prompt_prefix\": null,\n"
            "  \"auto_start\": false\n}");
  // Boost compares objects without regard to member order, so the order is proved by the text
  // comparison above and this line proves the values.
  EXPECT_EQ(load_profile("writer")->fields, p->fields);

  // The default profile is never written or deleted; a bad id never reaches the disk.
  save_profile(default_profile());
  EXPECT_FALSE(std::filesystem::exists(agent_profiles_dir() / "vexo.json"));
  EXPECT_FALSE(delete_profile("vexo"));
  // Only the id is changed, since the id and not the fields decides the file name.
  auto outside = *p;
  outside.id = "../outside";
  EXPECT_THROW(save_profile(outside), InvalidAgentId);
  EXPECT_THROW(delete_profile("../writer"), InvalidAgentId);
  EXPECT_TRUE(delete_profile("writer"));
  EXPECT_FALSE(delete_profile("writer"));
}

}  // namespace
}  // namespace vexo
