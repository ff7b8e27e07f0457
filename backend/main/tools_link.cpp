/*
 * Connects the agent's hooks, tool catalogue, dispatcher and executor to the subsystems that do
 * their work. It first installs the groups of tools, then fills callback slots in shared service
 * objects, so those parts can call terminals, MCP, apps, snapshots or the cloud through a slot.
 * The callbacks capture nothing and fetch their managers when called, so they hold no pointers
 * that could go stale. It should run before the agent handles requests, because a slot does its
 * work only once it is filled.
 */
#include "main/tools_link.h"

#include "vexo/agent/agent_manager.h"
#include "vexo/apps/dev_servers.h"
#include "vexo/automation/devtools_client.h"
#include "vexo/agent/hooks.h"
#include "vexo/config/settings.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/llm_client.h"
#include "vexo/mcp/mcp_manager.h"
#include "vexo/memory/extraction.h"
#include "vexo/senses/switches.h"
#include "vexo/skills/install.h"
#include "vexo/snapshots/snapshot_manager.h"
#include "vexo/terminals/terminals.h"
#include "vexo/tools/app_tools.h"
#include "vexo/tools/catalogue.h"
#include "vexo/tools/custom_tools.h"
#include "vexo/tools/devtools_pages.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/executor.h"
#include "vexo/tools/integrations.h"
#include "vexo/treesitter/bash_analysis.h"
#include "vexo/voice/voice_runs.h"
#include "vexo/voice/wake_pipeline.h"
#include "vexo/website/website.h"

namespace vexo {

namespace json = boost::json;

void install_tools_link() {
  skills::install_document_tools();
  skills::install_neon_tools();
  skills::install_vercel_tools();
  website::install_website_tools();
  install_agent_tools();
  tools::install_custom_tools();
  auto& hooks = builtin_hook_services();
  // Sends the prompt as a single user message. The model name is read from the settings on each
  // call, so a changed setting applies to the next completion.
  hooks.complete = [](std::string prompt) -> net::awaitable<std::string> {
    json::array messages{json::object{{"role", "user"}, {"content", std::move(prompt)}}};
    std::string model = config::settings().COMPACTION_MODEL;
    co_return co_await llm::complete(std::move(model), std::move(messages), 0.1, 1024);
  };
  hooks.save_skill = [](json::object skill) -> net::awaitable<std::string> {
    // The handler is looked up when a skill is saved and not when this is installed, so a later
    // registration is found too. A missing handler comes back as an error text, not as an
    // exception.
    const auto& map = tools::handler_map();
    auto it = map.find("save_skill");
    if (it == map.end()) co_return "Error: no skill library";
    // The context is a local of the coroutine, so it lives in its frame until the awaited handler
    // has finished with it.
    auto ctx = tools::ToolContext::tunnel();
    co_return co_await it->second.run(ctx, skill);
  };
  hooks.broadcast = [](const json::object& msg) { ws_manager().broadcast(msg); };
  hooks.extract_memories = [](std::string sequence_id, const json::array& messages) {
    memory::start_memory_extraction(std::move(sequence_id), messages);
  };
  // A pause after what the open ears heard lets the assistant react to it.
  senses::set_voice_trigger_hook([] { return voice::handle_voice_trigger(); });
  // A phrase after the wake word is a voice command.
  voice::set_voice_command([](std::string phrase) { return voice::handle_recognized_text(std::move(phrase)); });

  // True as soon as one terminal of this sequence has the status "running"; a sequence without
  // terminals gives false.
  tools::catalogue_sources().has_running_terminal = [](const std::string& sequence_id) {
    for (const auto& t : terminals::get_terminal_manager().get_terminals_for_sequence(sequence_id)) {
      if (t->status == "running") return true;
    }
    return false;
  };

  tools::catalogue_sources().mcp_tools = []() -> net::awaitable<std::vector<tools::ToolDefinition>> {
    co_return mcp::get_mcp_manager().get_all_tools();
  };
  // Applications' own tools: offered while their dev server runs, run in a page of the
  // browser that the browser tools drive.
  tools::running_apps_source() = []() -> net::awaitable<tools::RunningApps> {
    co_return co_await apps::get_running_apps();
  };
  tools::app_page_provider() = tools::devtools_page_provider(automation::get_devtools_client());
  tools::catalogue_sources().app_tools = []() -> net::awaitable<std::vector<tools::ToolDefinition>> {
    const tools::RunningApps running = co_await apps::get_running_apps();
    // With no app running, the scan of the projects folder is skipped and no app tools are
    // offered.
    if (running.empty()) co_return std::vector<tools::ToolDefinition>{};
    auto& manager = tools::get_app_tool_manager();
    const std::filesystem::path dir = config::settings().PROJECTS_DIR;
    // Discovery runs again on each request for the catalogue while an app is running, and only
    // then is the list narrowed to the running apps.
    manager.discover_all(dir);
    co_return manager.get_all_tools(running);
  };

  auto& extensions = tools::dispatch_extensions();
  // This coroutine and the ones below take `name` and `args` by reference, and a coroutine frame
  // stores the reference, not the object. The caller must keep both alive until the awaited call
  // has ended. MCP tools have no use for the context, so it stays unnamed.
  extensions.mcp_tool = [](tools::ToolContext&, const std::string& name,
                           const json::object& args) -> net::awaitable<std::string> {
    co_return co_await mcp::handle_mcp_tool(name, args);
  };
  extensions.app_tool = [](tools::ToolContext& ctx, const std::string& name,
                           const json::object& args) -> net::awaitable<std::string> {
    co_return co_await tools::handle_app_tool(ctx, name, args);
  };
  extensions.is_integration_tool = [](const std::string& name) { return tools::is_integration_tool(name); };
  extensions.integration_tool = [](const std::string& name,
                                   const json::object& args) -> net::awaitable<std::string> {
    co_return co_await tools::execute_integration_tool(name, args);
  };

  tools::executor_services().take_snapshot = []() -> net::awaitable<std::optional<std::string>> {
    co_return co_await snapshots::get_snapshot_manager().take_snapshot();
  };
  // The answer comes from analysing the command's text; the command is not run for it.
  tools::executor_services().modifies_files = [](const std::string& command) {
    return treesitter::analyze_bash_command(command).modifies_files;
  };
  tools::executor_services().search_skills = [](std::string query,
                                                int n) -> net::awaitable<json::array> {
    // The client is kept in a local, so it stays valid across the await. Without a client, or with
    // one that is not available, the search gives an empty list, which the caller sees as no
    // matches and not as an error.
    auto client = llm::cloud_db_client();
    if (!client || !client->is_available()) co_return json::array{};
    co_return co_await client->skills_search(std::move(query), n);
  };
}

}  // namespace vexo
