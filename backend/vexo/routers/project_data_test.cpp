// The collections routes of the projects' item store on a real SQLite file: seeding once,
// partial updates, items addressed through the wrong collection, duplicate ids, clearing.
#include <gtest/gtest.h>

#include "vexo/routers/routers.h"
#include "vexo/routers/test_support.h"

namespace vexo::routers {
namespace {

namespace ts = test_support;
namespace json = boost::json;

class ProjectDataRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::reset_process_state();
    app_.include(project_data_router());
  }
  ts::Reply send(std::string method, std::string target, std::string body = {}) {
    return ts::call(app_, std::move(method), "/api/projects/" + target, std::move(body));
  }
  json::array list(const std::string& target) {
    auto r = send("GET", target);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().as_array();
  }
  net::App app_;
};

TEST_F(ProjectDataRoutesTest, SeedsOnceWithOneTimeAndKeepsItsOrder) {
  auto r = send("POST", "site/collections/posts/seed", R"({"items":[{"id":"welcome","t":1},{"t":2},{"t":3}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"seeded":3,"skipped":false})"));
  const json::array items = list("site/collections/posts");
  ASSERT_EQ(items.size(), 3U);
  EXPECT_EQ(items[0].at("id"), "welcome");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i].at("t"), i + 1);
    EXPECT_EQ(items[i].at("createdAt"), items[0].at("createdAt"));
    EXPECT_EQ(items[i].at("updatedAt"), items[0].at("createdAt"));
  }
  EXPECT_EQ(items[1].at("id").as_string().size(), 19U);
  EXPECT_EQ(send("POST", "site/collections/posts/seed", R"({"items":[{"t":9}]})").json(),
            json::parse(R"({"seeded":0,"skipped":true})"));
  EXPECT_EQ(list("site/collections/posts").size(), 3U);
  // The same collection name in another project is another collection.
  EXPECT_EQ(send("POST", "other/collections/posts/seed", R"({"items":[]})").json(),
            json::parse(R"({"seeded":0,"skipped":false})"));
}

TEST_F(ProjectDataRoutesTest, UpdatesMergeFieldsAndMoveOnlyTheUpdateTime) {
  auto made = send("POST", "site/collections/tasks", R"({"data":{"title":"a","done":false,"t":5}})");
  ASSERT_EQ(made.status, 201) << made.body;
  const json::object item = made.json().as_object();
  EXPECT_EQ(item.at("createdAt"), item.at("updatedAt"));
  const std::string id(item.at("id").as_string());
  auto r = send("PUT", "site/collections/tasks/" + id, R"({"data":{"done":true}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object updated = r.json().as_object();
  EXPECT_EQ(updated.at("title"), "a");
  EXPECT_EQ(updated.at("done"), true);
  EXPECT_EQ(updated.at("t"), 5);
  EXPECT_EQ(updated.at("createdAt"), item.at("createdAt"));
  EXPECT_GT(updated.at("updatedAt").as_string(), item.at("updatedAt").as_string());
  EXPECT_EQ(send("GET", "site/collections/tasks/" + id).json(), json::value(updated));
}

TEST_F(ProjectDataRoutesTest, RefusesWhatIsNotThere) {
  const std::string id(send("POST", "site/collections/tasks", "{}").json().at("id").as_string());
  struct Case {
    std::string method, target, body;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "site/collections/other/" + id, "", 404},
           {"GET", "elsewhere/collections/tasks/" + id, "", 404},
           {"PUT", "site/collections/other/" + id, R"({"data":{}})", 404},
           {"DELETE", "site/collections/other/" + id, "", 404},
           {"GET", "site/collections/tasks/missing", "", 404},
           {"PUT", "site/collections/tasks/" + id, "{}", 422},
           {"PUT", "site/collections/tasks/" + id, R"({"data":null})", 422},
           {"PUT", "site/collections/tasks/" + id, R"({"data":[1]})", 422},
           {"POST", "site/collections/tasks/seed", R"({"items":[1]})", 422},
           {"POST", "site/collections/tasks/seed", "{}", 422},
       }) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.json(), json::parse(R"({"detail":"Item not found"})"));
    }
  }
  // Nothing of that was lost.
  auto left = list("site/collections/tasks");
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].as_object().size(), 3U);
}

TEST_F(ProjectDataRoutesTest, AnItemsIdIsAlwaysItsRows) {
  auto r = send("POST", "site/collections/c", R"({"data":{"id":"x","a":1}})");
  ASSERT_EQ(r.status, 201);
  const std::string id(r.json().at("id").as_string());
  EXPECT_NE(id, "x");
  auto u = send("PUT", "site/collections/c/" + id, R"({"data":{"id":"y","a":2}})");
  EXPECT_EQ(u.json().at("id"), id);
  EXPECT_EQ(send("GET", "site/collections/c/" + id).json(),
            u.json());
  // A given id is taken.
  EXPECT_EQ(send("POST", "site/collections/c", R"({"id":"mine","data":{"é":"ü"}})").json().at("id"), "mine");
  EXPECT_EQ(send("GET", "site/collections/c/mine").json().at("é"), "ü");
}

TEST_F(ProjectDataRoutesTest, DuplicateIdsFailAndChangeNothing) {
  ASSERT_EQ(send("POST", "a/collections/c", R"({"id":"dup","data":{"v":1}})").status, 201);
  auto r = send("POST", "b/collections/c", R"({"id":"dup","data":{"v":2}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(list("b/collections/c").empty());
  EXPECT_EQ(send("GET", "a/collections/c/dup").json().at("v"), 1);
  // A seed holding a taken id stores none of its items.
  EXPECT_EQ(send("POST", "b/collections/c/seed", R"({"items":[{"id":"new"},{"id":"dup"}]})").status, 500);
  EXPECT_EQ(send("POST", "b/collections/c/seed", R"({"items":[{"id":"same"},{"id":"same"}]})").status, 500);
  EXPECT_TRUE(list("b/collections/c").empty());
}

TEST_F(ProjectDataRoutesTest, ClearsAndDeletes) {
  ASSERT_EQ(send("POST", "site/collections/c/seed", R"({"items":[{"id":"a"},{"id":"b"},{"id":"c"}]})").status, 200);
  EXPECT_EQ(send("DELETE", "site/collections/c/a").json(), json::parse(R"({"deleted":"a"})"));
  EXPECT_EQ(send("DELETE", "site/collections/c/a").status, 404);
  EXPECT_EQ(send("DELETE", "site/collections/c").json(), json::parse(R"({"cleared":2})"));
  EXPECT_TRUE(list("site/collections/c").empty());
  EXPECT_EQ(send("DELETE", "site/collections/never").json(), json::parse(R"({"cleared":0})"));
}

}  // namespace
}  // namespace vexo::routers
