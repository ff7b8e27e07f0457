/*
 * Drives the quick-action routes through an in-process app, as a client would, and checks status
 * codes, reply bodies and the stored result. Each test starts from reset state, creates its rows
 * by POST and mostly confirms effects through later requests rather than by looking into the
 * table. The last test calls the id generator directly and needs no app.
 */
#include <set>

#include "vexo/routers/actions.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/test_support.h"

namespace vexo::routers {
namespace {

using namespace test_support;

// Holds an app with only the actions router; the helpers go through its routes, so they depend on
// POST and GET working.
class ActionsTest : public ::testing::Test {
 protected:
  // The state is reset before the router is used, so rows of an earlier test cannot appear in a
  // list.
  void SetUp() override {
    reset_process_state();
    app_.include(actions_router());
  }
  // The status check does not stop the test; on a failure the reply body is printed and the code
  // goes on to read it as an object.
  json::object create(const json::value& body) {
    auto r = call_json(app_, "POST", "/api/actions", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().as_object();
  }
  std::vector<std::string> listed_titles() {
    auto r = call(app_, "GET", "/api/actions");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    // The parsed reply is kept in a local, so the array outlives the loop that walks it.
    const auto list = r.json();
    for (const auto& a : list.as_array()) out.emplace_back(a.at("title").as_string());
    return out;
  }
  net::App app_;
};

TEST_F(ActionsTest, CreateRepliesTheStoredRow) {
  auto a = create({{"title", "Summarise"}, {"prompt", "Summarise the call"}});
  EXPECT_EQ(a.at("title"), "Summarise");
  EXPECT_EQ(a.at("prompt"), "Summarise the call");
  EXPECT_TRUE(a.at("icon").is_null());
  EXPECT_EQ(a.at("sort_order"), 0);
  EXPECT_TRUE(database::parse_iso8601(a.at("created_at").as_string()).has_value());
  // The order is sent as the text "3" and comes back as the number 3: validation converts numeric
  // text, while the "x" in the next test is refused.
  auto b = create({{"title", "T"}, {"prompt", "P"}, {"icon", "star"}, {"sort_order", "3"}});
  EXPECT_EQ(b.at("icon"), "star");
  EXPECT_EQ(b.at("sort_order"), 3);
}

TEST_F(ActionsTest, InvalidBodiesAreRefusedAndStoreNothing) {
  // Missing required fields, wrong kinds, an explicit null order and a body that is not an object.
  // The two unsigned values do not fit a signed 64-bit integer: 2^63 is one above its maximum, and
  // the other is the largest unsigned value.
  const json::value bodies[] = {
      json::object{{"prompt", "p"}},
      json::object{{"title", "t"}},
      json::object{{"title", 5}, {"prompt", "p"}},
      json::object{{"title", "t"}, {"prompt", "p"}, {"sort_order", "x"}},
      json::object{{"title", "t"}, {"prompt", "p"}, {"sort_order", nullptr}},
      json::object{{"title", "t"}, {"prompt", "p"}, {"sort_order", std::uint64_t{1} << 63}},
      json::object{{"title", "t"}, {"prompt", "p"}, {"sort_order", ~std::uint64_t{0}}},
      json::array{},
  };
  for (const auto& b : bodies) {
    auto r = call_json(app_, "POST", "/api/actions", b);
    EXPECT_EQ(r.status, 422) << json::serialize(b);
    EXPECT_TRUE(r.json().at("detail").is_array());
  }
  // Just outside a signed 64-bit integer, as the client wrote them.
  for (const char* sort_order : {"-9223372036854775809", "9223372036854775808"}) {
    auto r = call(app_, "POST", "/api/actions",
                  std::string(R"({"title":"t","prompt":"p","sort_order":)") + sort_order + "}");
    EXPECT_EQ(r.status, 422) << sort_order;
    EXPECT_EQ(r.json().at("detail").at(0).at("loc"), json::array({"body", "sort_order"}));
  }
  // The list is read after all the refused posts, so a single row stored by any of them would
  // show.
  EXPECT_TRUE(listed_titles().empty());
  EXPECT_EQ(call(app_, "PUT", "/api/actions/reorder", R"({"ids":["a",3]})").status, 422);
  EXPECT_EQ(call(app_, "PUT", "/api/actions/reorder", R"({"ids":"a"})").status, 422);
}

TEST_F(ActionsTest, ListOrderIsSortOrderThenAge) {
  // Created out of order on purpose: the orders 1, 0, 0, -1 must list as -1, 0, 0, 1, and the two
  // zeros, which share the default, are told apart by creation time.
  create({{"title", "second"}, {"prompt", "p"}, {"sort_order", 1}});
  create({{"title", "older zero"}, {"prompt", "p"}});
  create({{"title", "newer zero"}, {"prompt", "p"}});
  create({{"title", "first"}, {"prompt", "p"}, {"sort_order", -1}});
  EXPECT_EQ(listed_titles(),
            (std::vector<std::string>{"first", "older zero", "newer zero", "second"}));
}

TEST_F(ActionsTest, PatchSetsGivenFieldsOnly) {
  auto a = create({{"title", "T"}, {"prompt", "P"}, {"icon", "star"}});
  const std::string path = "/api/actions/" + std::string(a.at("id").as_string());

  // An empty object is a valid patch: it replies 200 with the row unchanged.
  auto same = call(app_, "PATCH", path, "{}");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.json().as_object(), a);

  // Nulls are accepted but change nothing, not even the icon, which could hold a null.
  auto nulls = call(app_, "PATCH", path, R"({"icon":null,"title":null})");
  EXPECT_EQ(nulls.json().as_object(), a);

  auto changed = call(app_, "PATCH", path, R"({"prompt":"new","sort_order":4})").json();
  EXPECT_EQ(changed.at("prompt"), "new");
  EXPECT_EQ(changed.at("sort_order"), 4);
  EXPECT_EQ(changed.at("title"), "T");
  EXPECT_EQ(changed.at("icon"), "star");
  // The creation time decides the order among equal positions, so a patch must not move it.
  EXPECT_EQ(changed.at("created_at"), a.at("created_at"));

  EXPECT_EQ(call(app_, "PATCH", path, R"({"title":7})").status, 422);
}

TEST_F(ActionsTest, UnknownIdsAnswer404) {
  for (const char* method : {"PATCH", "DELETE"}) {
    // PATCH validates its body before it looks up the id, so it needs a valid one to reach the
    // 404; DELETE reads no body.
    auto r = call(app_, method, "/api/actions/nope", method == std::string("PATCH") ? "{}" : "");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json(), json::parse(R"({"detail":"Action not found"})"));
  }
}

TEST_F(ActionsTest, DeleteTwice) {
  auto a = create({{"title", "T"}, {"prompt", "P"}});
  const std::string path = "/api/actions/" + std::string(a.at("id").as_string());
  auto r = call(app_, "DELETE", path);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), json::parse(R"({"status":"deleted"})"));
  // The second DELETE matches no row, and that count of zero is what turns into the 404.
  EXPECT_EQ(call(app_, "DELETE", path).status, 404);
  EXPECT_TRUE(listed_titles().empty());
}

TEST_F(ActionsTest, ReorderGivesPositionsAndSkipsUnknownIds) {
  auto a = create({{"title", "a"}, {"prompt", "p"}, {"sort_order", 0}});
  auto b = create({{"title", "b"}, {"prompt", "p"}, {"sort_order", 1}});
  auto c = create({{"title", "c"}, {"prompt", "p"}, {"sort_order", 2}});
  auto untouched = create({{"title", "d"}, {"prompt", "p"}, {"sort_order", 7}});
  // The positions are c = 0, "missing" = 1, b = 2, a = 3. The unknown id leaves a gap instead of
  // failing the request, and the unlisted "d" keeps its 7.
  json::array ids{c.at("id"), "missing", b.at("id"), a.at("id")};
  auto r = call_json(app_, "PUT", "/api/actions/reorder", json::object{{"ids", ids}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"status":"ok"})"));

  auto list = call(app_, "GET", "/api/actions").json().as_array();
  // Keyed by title, so the comparison checks the stored numbers and not the order of the list.
  std::map<std::string, std::int64_t> order;
  for (const auto& x : list)
    order[std::string(x.at("title").as_string())] = x.at("sort_order").as_int64();
  EXPECT_EQ(order, (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 2}, {"c", 0}, {"d", 7}}));
  (void)untouched;
}

TEST(ActionIds, HexTimeThenEightRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_action_id();
    // Stops the test on a short id, since more than 8 characters are needed for a time part to
    // stand before the random one.
    ASSERT_GT(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // The time is printed without padding, so a leading zero would mean the format has changed.
    EXPECT_NE(id[0], '0');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);  // ids made within one millisecond differ by their random part
}

}  // namespace
}  // namespace vexo::routers
