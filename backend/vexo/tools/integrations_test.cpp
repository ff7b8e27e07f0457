// The organisation's integration tools against the fake cloud: the cache, the forwarded run, the
// dispatcher's last fallback and the catalogue's offer.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>

#include "net/runtime.h"
#include "vexo/tools/catalogue.h"
#include "vexo/tools/cloud_tool_test.h"
#include "vexo/tools/integrations.h"

namespace vexo::tools {
namespace {

using namespace llm::fake_cloud;
namespace json = boost::json;

// One entry in the form the fetch accepts: the name, description and parameters sit inside
// "function", not beside "type".
json::object function_tool(const std::string& name) {
  return json::object{{"type", "function"},
                      {"function", json::object{{"name", name},
                                                {"description", "Outside service " + name},
                                                {"parameters", json::object{{"type", "object"}}}}}};
}

class IntegrationToolsTest : public test_support::CloudToolTest {
 protected:
  // The cache is static and outlives a test, so it is emptied here and again in TearDown. The
  // dispatcher's hooks are saved before they are replaced, since they too are shared by the
  // process.
  void SetUp() override {
    CloudToolTest::SetUp();
    forget_integration_tools();
    saved_ext_ = dispatch_extensions();
    dispatch_extensions().is_integration_tool = [](const std::string& n) { return is_integration_tool(n); };
    dispatch_extensions().integration_tool = [](const std::string& n,
                                                const json::object& a) -> net::awaitable<std::string> {
      co_return co_await execute_integration_tool(n, a);
    };
    saved_clock_ = net::clock();
    // The clock's function holds this fixture's address, so TearDown must put the old clock back
    // before the fixture is destroyed.
    net::clock().now_steady = [this] { return now_; };
  }
  void TearDown() override {
    net::clock() = saved_clock_;
    dispatch_extensions() = saved_ext_;
    forget_integration_tools();
    CloudToolTest::TearDown();
  }
  void offer(json::array tools, json::object results = {}, json::object errors = {}) {
    fake().admin("POST", "integrations/config",
                 json::object{{"tools", std::move(tools)}, {"results", std::move(results)}, {"errors", std::move(errors)}});
  }
  std::string dispatch(const std::string& name, json::object args = {}) {
    auto ctx = ToolContext::tunnel();
    return run(dispatch_tool(ctx, name, args));
  }
  std::vector<std::string> fetched_names() {
    std::vector<std::string> out;
    for (const auto& d : run(fetch_integration_tools())) out.push_back(d.name);
    return out;
  }

  DispatchExtensions saved_ext_;
  net::Clock saved_clock_;
  // An hour past the epoch, which is the expiry of an empty cache, so a test starts with the cache
  // expired. Tests move this value instead of waiting.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
};

TEST_F(IntegrationToolsTest, FetchedToolsRunInTheCloud) {
  EXPECT_EQ(dispatch("crm_find"), "Unknown tool: crm_find");
  // The third entry has no "function" object, so the fetch drops it and two names remain.
  offer(json::array{function_tool("crm_find"), function_tool("crm_down"), json::object{{"type", "function"}}},
        json::object{{"crm_find", "2 leads"}},
        json::object{{"crm_down", json::object{{"status", 403}, {"body", std::string(2000, 'e')}}}});
  EXPECT_EQ(fetched_names(), (std::vector<std::string>{"crm_find", "crm_down"}));
  EXPECT_TRUE(is_integration_tool("crm_find"));

  EXPECT_EQ(dispatch("crm_find", {{"q", "acme"}}), "2 leads");
  // The fake answers 2000 bytes with status 403; the answer keeps the first 500 of them.
  EXPECT_EQ(dispatch("crm_down"), "API error (403): " + std::string(500, 'e'));
  const auto runs = fake().admin("GET", "integrations/state").at("runs").as_array();
  // The refused crm_down run was recorded as well. The first dispatch of crm_find was not, because
  // its name was unknown before the fetch and nothing was forwarded.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].at("org_uuid"), org_);
  EXPECT_EQ(runs[0].at("tool_name"), std::string("crm_find"));
  EXPECT_EQ(json::serialize(runs[0].at("arguments")), R"({"q":"acme"})");
  const auto fetches = fake().log({{"path", "/api/v1/vexo/integrations/tools"}});
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(query_of(fetches[0], "org_uuid"), org_);

  // Fresh for five minutes: no second request.
  fetched_names();
  EXPECT_EQ(fake().log({{"path", "/api/v1/vexo/integrations/tools"}}).size(), 1u);

  sign_out();
  // The cached names outlast the sign-out, so the dispatcher still forwards the call and the
  // answer is about the login, not "Unknown tool".
  EXPECT_EQ(dispatch("crm_find"), "Error: Not authenticated with Halvo. Please log in first.");
}

TEST_F(IntegrationToolsTest, AFailedFetchKeepsTheEarlierList) {
  offer(json::array{function_tool("crm_find")});
  EXPECT_EQ(fetched_names(), std::vector<std::string>{"crm_find"});
  // Exactly the lifetime of 300 s, which checks the boundary itself: the list is expired at that
  // moment, not one tick later.
  now_ += kIntegrationToolsTtl;
  EXPECT_TRUE(integration_tools_expired());
  fake().script({json::object{{"path", "/api/v1/vexo/integrations/tools"}, {"status", 500}}});
  // The failed fetch does not renew the expiry either, so the next call below asks the cloud again
  // without the clock being moved.
  EXPECT_EQ(fetched_names(), std::vector<std::string>{"crm_find"});
  EXPECT_TRUE(is_integration_tool("crm_find"));

  // An empty answer is never held as fresh.
  offer(json::array{});
  EXPECT_TRUE(fetched_names().empty());
  EXPECT_TRUE(integration_tools_expired());
  // Counted after the empty answer, with the clock standing still, so the one extra request can
  // come only from the list not being held.
  const auto before = fake().log({{"path", "/api/v1/vexo/integrations/tools"}}).size();
  fetched_names();
  EXPECT_EQ(fake().log({{"path", "/api/v1/vexo/integrations/tools"}}).size(), before + 1);
}

TEST_F(IntegrationToolsTest, TheCatalogueOffersThemAfterItsOwnTools) {
  // The name read_file collides with one of the catalogue's own tools. The own one must win: it is
  // offered once, and crm_find stays the last entry.
  offer(json::array{function_tool("crm_find"), function_tool("read_file")});
  fetched_names();
  AgentContext agent;
  agent.messages.push_back(json::object{{"role", "user"}, {"content", "bonjour"}});
  const auto offered = run(get_tools(agent));
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(offered.back().name, "crm_find");
  EXPECT_EQ(offered.back().description, "Outside service crm_find");
  int read_files = 0;
  for (const auto& d : offered) read_files += d.name == "read_file";
  EXPECT_EQ(read_files, 1);
  EXPECT_NE(offered.front().description, "Outside service read_file");
}

}  // namespace
}  // namespace vexo::tools
