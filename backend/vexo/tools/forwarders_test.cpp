// The website family's map of 32 names and its forwarders: a target family initialised once on
// first use, reused afterwards, tried again after a failed initialisation.
#include <gmock/gmock.h>

#include "vexo/tools/families.h"
#include "vexo/tools/forwarders.h"
#include "vexo/tools/test_support.h"
#include "vexo/tools/website_tools.h"

namespace vexo::tools {
namespace {

namespace json = boost::json;
using test_support::run_io;

class ForwardersTest : public test_support::ToolWorkspaceTest {};

TEST_F(ForwardersTest, TheWebsiteMapHoldsItsThirtyTwoNamesInOrder) {
  const std::vector<std::string_view> expected = {
      "scaffold_website", "open_website", "manage_project_data", "git_status", "neon_list_projects",
      "neon_create_project", "neon_delete_project", "neon_get_connection_uri", "neon_run_sql", "vercel_deploy",
      "vercel_list_deployments", "vercel_deployment_status", "create_document", "edit_document", "convert_document",
      "merge_documents", "create_spreadsheet", "document_info", "read_docx_structure", "list_documents",
      "edit_spreadsheet", "spreadsheet_operations", "extract_pdf_tables", "ocr_pdf", "fill_pdf_form",
      "pdf_operations", "create_presentation", "edit_presentation", "read_presentation", "presentation_info",
      "read_presentation_style", "presentation_operations"};
  // The name list is compared in order, the handler map below only by content.
  EXPECT_THAT(families::website_handler_names(), ::testing::ElementsAreArray(expected));
  std::vector<std::string> held;
  for (const auto& [name, entry] : families::website().handlers) held.push_back(name);
  EXPECT_THAT(held, ::testing::UnorderedElementsAreArray(expected));
  // A target whose family is not carried here answers so, through its forwarder.
  for (const char* tool : {"create_presentation", "edit_presentation", "vercel_deploy"}) {
    EXPECT_EQ(call(tool, {}), std::string("Error: Tool not available on this machine: ") + tool);
    // at() would throw for a missing name, so this also shows that the tool is still bound here,
    // only marked as unavailable.
    EXPECT_FALSE(handler_map().at(tool).available) << tool;
  }
}

TEST_F(ForwardersTest, ATargetFamilyInitialisesOnceOnFirstUse) {
  int inits = 0;
  bool fail = true;
  HandlerMap targets;
  for (const char* name : {"t_one", "t_two"}) {
    targets[name] = HandlerEntry{[name](ToolContext&, const json::object& args) -> net::awaitable<std::string> {
      co_return std::string(name) + ":" + json::serialize(args);
    }};
  }
  auto family = std::make_shared<TargetFamily>(
      "test",
      [&]() -> net::awaitable<void> {
        // Counted before the possible throw, so failed attempts count too: one failure and one
        // success make the 2 expected below.
        ++inits;
        co_await net::sleep_for(std::chrono::milliseconds(20));  // lets a second first call arrive
        if (fail) throw std::runtime_error("the family's program is missing");
      },
      [&] { return targets; });
  // The forwarders hold the family, whose callbacks refer to this test's locals, so both entries
  // are erased from the map at the end; left behind, they would refer to dead variables.
  auto& map = handler_map_for_tests();
  map["t_one"] = forwarder(family, "t_one");
  map["t_two"] = forwarder(family, "t_two");
  // Asking for availability only looks in the handler map; it does not initialise the family.
  EXPECT_TRUE(map.at("t_one").available);

  AgentContext agent;
  agent.sequence_id = "seq-fw";
  // The exception thrown by the initialisation passes through the forwarder and comes back as
  // error text.
  EXPECT_EQ(test_support::executor_result(agent, "t_one", {}), "Error: the family's program is missing");
  EXPECT_EQ(inits, 1);
  EXPECT_FALSE(family->initialised());

  fail = false;
  auto both = [&]() -> net::awaitable<std::string> {
    auto ctx = ToolContext::tunnel();
    const json::object a{{"x", 1}};
    // Both calls start before the family is ready, in whichever order the loop runs them: one
    // initialises, the other waits on the lock and then skips it. ctx and a are passed by
    // reference, so this coroutine must not end before the first call does.
    auto first = boost::asio::co_spawn(net::io(), family->call(ctx, "t_one", a), boost::asio::use_future);
    auto ctx2 = ToolContext::tunnel();
    std::string second = co_await family->call(ctx2, "t_two", {});
    // Polls with a sleep because blocking on the future would hold up the loop that has to run the
    // first call.
    while (first.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      co_await net::sleep_for(std::chrono::milliseconds(2));
    co_return first.get() + " " + second;
  };
  EXPECT_EQ(run_io(both()), R"(t_one:{"x":1} t_two:{})");
  EXPECT_EQ(inits, 2);
  EXPECT_EQ(call("t_two", {{"y", "z"}}), R"(t_two:{"y":"z"})");
  EXPECT_EQ(inits, 2);
  map.erase("t_one");
  map.erase("t_two");
}

}  // namespace
}  // namespace vexo::tools
