// The program's links of the tool registry: the catalogue asks the terminal manager which
// conversations have a running terminal, and the executor snapshots the workspace before a
// shell command that changes files.
#include "main/tools_link.h"

#include <gtest/gtest.h>

#include "vexo/agent/test_support.h"
#include "vexo/terminals/terminals.h"
#include "vexo/tools/catalogue.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/executor.h"

namespace vexo {
namespace {

using test_support::run_io;

// Installs the link, then asks its has_running_terminal hook about a real terminal before it
// starts, while it runs and after it is stopped. The lookup goes by conversation id, so the
// terminal of seq-link must not show up for seq-other.
TEST(ToolsLink, TheCatalogueSeesTheConversationsRunningTerminals) {
  test_support::TempDir dir;
  test_support::install_test_settings(dir.path() / "data");
  const tools::CatalogueSources saved = tools::catalogue_sources();
  // The sources are shared state, so they are emptied first: a hook found below can then come only
  // from install_tools_link(). The saved copy goes back at the end.
  tools::catalogue_sources() = tools::CatalogueSources{};
  install_tools_link();
  const auto running = tools::catalogue_sources().has_running_terminal;
  ASSERT_TRUE(running);
  auto& manager = terminals::get_terminal_manager();
  EXPECT_FALSE(running("seq-link"));
  // The sleep outlasts the checks, so the terminal cannot end by itself before it is stopped.
  const auto t = run_io(manager.create_terminal("sleep 30", "seq-link"));
  EXPECT_TRUE(running("seq-link"));
  EXPECT_FALSE(running("seq-other"));
  EXPECT_TRUE(run_io(manager.stop_terminal(t->id, true)));
  EXPECT_FALSE(running("seq-link")) << "a stopped terminal does not count";
  run_io(manager.shutdown());
  tools::catalogue_sources() = saved;
}

TEST(ToolsLink, TheExecutorSnapshotsBeforeACommandThatChangesFiles) {
  test_support::TempDir dir;
  test_support::install_test_settings(dir.path() / "data");
  const tools::ExecutorServices saved = tools::executor_services();
  auto& handlers = tools::handler_map_for_tests();
  const auto saved_handler = handlers["execute_terminal"];
  install_tools_link();
  int snapshots = 0;
  // Assigned after install_tools_link(), so the counter stands whatever the install put there.
  tools::executor_services().take_snapshot =
      [&snapshots]() -> net::awaitable<std::optional<std::string>> {
    ++snapshots;
    co_return std::string("tree-1");
  };
  // This stub answers without running the command, so the snapshot decision rests on the command
  // text alone.
  handlers["execute_terminal"] = tools::HandlerEntry{
      [](tools::ToolContext&, const boost::json::object&) -> net::awaitable<std::string> {
        co_return "Output:\n";
      }};
  AgentContext ctx;
  ctx.sequence_id = "seq-link";
  auto exec = tools::create_tool_executor(ctx);
  llm::ToolOutputSink sink = [](llm::ToolOutput) -> net::awaitable<void> { co_return; };
  // The numbers are running totals, not counts per case: touch makes 1, ls leaves 1, the
  // redirection to out.txt makes 2, and the one to /dev/null leaves 2.
  const std::pair<const char*, int> cases[] = {
      {R"({"command":"touch f"})", 1}, {R"({"command":"ls"})", 1},
      {R"({"command":"ls > out.txt"})", 2}, {R"({"command":"echo hi > /dev/null"})", 2}};
  for (const auto& [args, after] : cases) {
    run_io(exec("execute_terminal", args, "call-1", sink));
    EXPECT_EQ(snapshots, after) << args;
  }
  EXPECT_EQ(ctx.last_snapshot_hash, "tree-1");
  handlers["execute_terminal"] = saved_handler;
  tools::executor_services() = saved;
}

}  // namespace
}  // namespace vexo
