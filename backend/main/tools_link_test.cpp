// The program's links of the tool registry: the catalogue asks the terminal manager which
// conversations have a running terminal.
#include "main/tools_link.h"

#include <gtest/gtest.h>

#include "vexo/agent/test_support.h"
#include "vexo/terminals/terminals.h"
#include "vexo/tools/catalogue.h"

namespace vexo {
namespace {

using test_support::run_io;

TEST(ToolsLink, TheCatalogueSeesTheConversationsRunningTerminals) {
  test_support::TempDir dir;
  test_support::install_test_settings(dir.path() / "data");
  const tools::CatalogueSources saved = tools::catalogue_sources();
  tools::catalogue_sources() = tools::CatalogueSources{};
  install_tools_link();
  const auto running = tools::catalogue_sources().has_running_terminal;
  ASSERT_TRUE(running);
  auto& manager = terminals::get_terminal_manager();
  EXPECT_FALSE(running("seq-link"));
  const auto t = run_io(manager.create_terminal("sleep 30", "seq-link"));
  EXPECT_TRUE(running("seq-link"));
  EXPECT_FALSE(running("seq-other"));
  EXPECT_TRUE(run_io(manager.stop_terminal(t->id, true)));
  EXPECT_FALSE(running("seq-link")) << "a stopped terminal does not count";
  run_io(manager.shutdown());
  tools::catalogue_sources() = saved;
}

}  // namespace
}  // namespace vexo
