// The worker-memory routes against the fake cloud: raw rows by category, the body's category
// for a new row, and the answers signed out.
#include <gtest/gtest.h>

#include "net/app.h"
#include "testing/fake_cloud_driver.h"
#include "vexo/routers/cloud_call.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {
namespace {

using namespace llm::fake_cloud;
namespace cc = cloud_call;

// Starts each test signed in, with a seeded team as the current organisation and the router
// mounted on a fresh app.
class WorkerMemoryRoutesTest : public CloudTest {
 protected:
  // The order matters: the base class sets up the fake cloud first, and the team must be seeded
  // before the client can switch to the id that seeding returns.
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    org_ = seed_team(fake(), "alpha");
    run(client()->switch_org(org_));
    app_.include(deep_memory_router());
  }
  net::App app_;
  std::string org_;
};

// Follows one row through its life: created, listed, changed, listed again and deleted, with the
// id from the first listing used for the later calls.
TEST_F(WorkerMemoryRoutesTest, RowsByCategoryWithTheBodysCategory) {
  auto r = cc::call(app_, "POST", "/api/halvo/worker-memory/projects",
                R"({"key":"k","value":"v","category":"deep_memory"})");
  ASSERT_EQ(r.status, 200) << r.detail();
  EXPECT_EQ(r.body.at("created"), true);
  // The row was posted under "projects" but is looked up under "deep_memory", which proves that
  // the body's category decides.
  r = cc::call(app_, "GET", "/api/halvo/worker-memory/deep_memory");
  ASSERT_EQ(r.body.at("entries").as_array().size(), 1u);
  const auto& entry = r.body.at("entries").at(0).as_object();
  EXPECT_EQ(entry.at("category"), "deep_memory");
  EXPECT_FALSE(entry.at("updated_at").as_string().empty());
  const std::string id(entry.at("id").as_string());
  // An unknown category is no error. Comparing the serialised text also fixes the order of the two
  // fields.
  EXPECT_EQ(json::serialize(cc::call(app_, "GET", "/api/halvo/worker-memory/anything").body),
            R"({"entries":[],"connected":true})");

  // A null key must leave the stored "k" alone, while value and category change; the full listing
  // below checks all three.
  r = cc::call(app_, "PUT", "/api/halvo/worker-memory/deep_memory/" + id,
           R"({"value":"w","key":null,"category":"projects"})");
  ASSERT_EQ(r.status, 200) << r.detail();
  r = cc::call(app_, "GET", "/api/halvo/worker-memory/");
  ASSERT_EQ(r.body.at("entries").as_array().size(), 1u);
  EXPECT_EQ(r.body.at("entries").at(0).at("value"), "w");
  EXPECT_EQ(r.body.at("entries").at(0).at("key"), "k");
  EXPECT_EQ(r.body.at("entries").at(0).at("category"), "projects");
  EXPECT_EQ(cc::call(app_, "DELETE", "/api/halvo/worker-memory/projects/" + id).body.at("deleted"),
            true);
  EXPECT_TRUE(fake().rows("worker_memory").empty());
  // The body lacks value and category, so validation refuses it with 422.
  EXPECT_EQ(cc::call(app_, "POST", "/api/halvo/worker-memory/x", R"({"key":"k"})").status, 422);
}

TEST_F(WorkerMemoryRoutesTest, SignedOutAndCloudFailures) {
  // The cloud answers 500 for the table's path: the read turns that into an empty list that is
  // still connected, while the write reports a 500 of its own.
  fake().script({json::object{{"path", "/rest/v1/worker_memory"}, {"times", 0}, {"status", 500}}});
  EXPECT_EQ(json::serialize(cc::call(app_, "GET", "/api/halvo/worker-memory/").body),
            R"({"entries":[],"connected":true})");
  EXPECT_EQ(cc::call(app_, "POST", "/api/halvo/worker-memory/x",
                 R"({"key":"k","value":"v","category":"projects"})")
                .status,
            500);
  // Ends the signed-in state for the last two calls, which must differ: the read answers normally
  // with connected false, the delete with 503.
  llm::get_halvo_auth_client().clear_tokens();
  llm::drop_cloud_db_client();
  EXPECT_EQ(json::serialize(cc::call(app_, "GET", "/api/halvo/worker-memory/projects").body),
            R"({"entries":[],"connected":false})");
  // No row has this id; the connection is checked before the id is used.
  const auto r = cc::call(app_, "DELETE", "/api/halvo/worker-memory/projects/some-id");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.detail(), "Halvo not connected");
}

}  // namespace
}  // namespace vexo::routers
