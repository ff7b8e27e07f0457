// The learned-skill routes and the public store against the fake cloud.
#include <gtest/gtest.h>

#include <string>

#include "net/app.h"
#include "testing/fake_cloud_driver.h"
#include "vexo/routers/cloud_call.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {
namespace {

using namespace llm::fake_cloud;
namespace sc = cloud_call;

// Serves the skill router from an app that belongs to the fixture. GoogleTest builds a new fixture
// object for each test, so the tests do not share an app.
class SkillRoutesTest : public TeamCloudTest {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so the base has to be called explicitly or its
    // preparation would not run.
    TeamCloudTest::SetUp();
    app_.include(skills_router());
  }
  net::App app_;
};

// Follows one skill through its whole life. The steps build on each other: the duplicate, the
// patches, the list and the final delete all need the row that the first POST makes.
TEST_F(SkillRoutesTest, CreateChangeDeleteAndList) {
  const std::string body =
      R"({"skill_id":"fix-build","title":"Fix","problem":"p","solution":"s","tags":["cmake"]})";
  auto r = sc::call(app_, "POST", "/api/skills/learned", body);
  ASSERT_EQ(r.status, 201) << r.detail();
  EXPECT_EQ(r.body.at("skill_id"), std::string("fix-build"));
  // The body names no category, so this value is the default that the route fills in.
  EXPECT_EQ(r.body.at("category"), std::string("other"));
  EXPECT_EQ(r.body.at("times_used"), 0);
  EXPECT_EQ(r.body.at("public"), false);
  EXPECT_TRUE(r.body.at("favicon_url").is_null());

  r = sc::call(app_, "POST", "/api/skills/learned", body);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.detail(), "Skill 'fix-build' already exists");
  // The first of these bodies lacks `problem` and `solution`. The second is complete and its tags
  // are an array, so it gets as far as the check of the single items, which rejects the number 1.
  EXPECT_EQ(sc::call(app_, "POST", "/api/skills/learned", R"({"skill_id":"x","title":"t"})").status, 422);
  EXPECT_EQ(sc::call(app_, "POST", "/api/skills/learned",
                     R"({"skill_id":"x","title":"t","problem":"p","solution":"s","tags":[1]})")
                .status,
            422);

  // The skill exists here, so the empty body is what fails; the next call has a usable body and
  // fails on the id.
  r = sc::call(app_, "PATCH", "/api/skills/learned/fix-build", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "No fields to update");
  r = sc::call(app_, "PATCH", "/api/skills/learned/nope", R"({"title":"x"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.detail(), "Skill 'nope' not found");
  // The null icon is dropped from the patch, and the two other fields are enough to make it valid.
  r = sc::call(app_, "PATCH", "/api/skills/learned/fix-build", R"({"title":"Fixed","public":true,"icon":null})");
  ASSERT_EQ(r.status, 200) << r.detail();
  EXPECT_EQ(r.body.at("title"), std::string("Fixed"));
  EXPECT_EQ(r.body.at("public"), true);

  r = sc::call(app_, "GET", "/api/skills/learned");
  ASSERT_EQ(r.status, 200);
  // One row shows that the refused creates stored nothing. Its tags are still those of the create,
  // as the patch did not name them.
  ASSERT_EQ(r.body.as_array().size(), 1u);
  EXPECT_EQ(r.body.at(0).at("tags"), json::parse(R"(["cmake"])"));

  r = sc::call(app_, "DELETE", "/api/skills/learned/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.detail(), "Skill 'nope' not found");
  r = sc::call(app_, "DELETE", "/api/skills/learned/fix-build");
  // Comparing the serialized text also fixes the order of the keys.
  EXPECT_EQ(json::serialize(r.body), R"({"status":"deleted","skill_id":"fix-build"})");
  EXPECT_TRUE(fake().rows("vexo_skills").empty());
}

TEST_F(SkillRoutesTest, TheStoreListsPublicSkillsByUse) {
  const std::string other = "33333333-3333-4333-8333-333333333333";
  // Rows go straight into the fake table under another user's id, which shows that the store
  // reaches beyond the caller's own skills. The tags are objects with a `name`, a form the answer
  // has to flatten to plain texts.
  const auto add = [&](const char* id, const char* title, int used, bool shared, const char* category) {
    fake().insert("vexo_skills", json::object{{"user_id", other}, {"org_uuid", other}, {"skill_id", id},
                                              {"title", title}, {"problem", "p"}, {"solution", "s"},
                                              {"times_used", used}, {"public", shared},
                                              {"category", category},
                                              {"tags", json::parse(R"([{"name":"git"}])")}});
  };
  add("a", "Deploy the site", 1, true, "deployment");
  add("b", "Debug a crash", 5, true, "debugging");
  // The private skill has the highest use, 9, so it would come first if the store let it through.
  add("c", "Private", 9, false, "debugging");
  auto r = sc::call(app_, "GET", "/api/skills/store");
  ASSERT_EQ(r.status, 200) << r.detail();
  ASSERT_EQ(r.body.as_array().size(), 2u);
  // Use decides the order: b with 5 comes before a with 1, although a was inserted first.
  EXPECT_EQ(r.body.at(0).at("skill_id"), std::string("b"));
  EXPECT_EQ(r.body.at(0).at("tags"), json::parse(R"(["git"])"));
  // The query decodes to "SITE nothing" and still finds "Deploy the site": case does not matter,
  // and one matching word is enough.
  r = sc::call(app_, "GET", "/api/skills/store?search=SITE%20nothing");
  ASSERT_EQ(r.body.as_array().size(), 1u);
  EXPECT_EQ(r.body.at(0).at("skill_id"), std::string("a"));
  // Both b and c are in this category, but c is private, so only b is left.
  r = sc::call(app_, "GET", "/api/skills/store?category=debugging");
  ASSERT_EQ(r.body.as_array().size(), 1u);
  EXPECT_EQ(r.body.at(0).at("skill_id"), std::string("b"));
}

}  // namespace
}  // namespace vexo::routers
