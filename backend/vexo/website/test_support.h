// Shared by the website tests: the process data folder (routers' test support), a tool context
// of one conversation, a recording memory store, and fake npm and node first on the children's
// PATH.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "testing/run_io.h"
#include "vexo/agent/memory_store.h"
#include "vexo/coding/node_manager.h"
#include "vexo/config/child_env.h"
#include "vexo/routers/test_support.h"
#include "vexo/terminals/terminals.h"
#include "vexo/tools/tool_context.h"
#include "vexo/website/website.h"

namespace vexo::website::test_support {

namespace fs = std::filesystem;
namespace json = boost::json;

class WebsiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routers::test_support::wipe_process_data();
    projects_ = config::settings().PROJECTS_DIR;
    fs::create_directories(projects_);
    saved_path_ = config::child_environment().get("PATH").value_or("/usr/bin:/bin");
    saved_store_ = memory_store();
    memory_store().add_memory_item = [this](std::string key, std::string value,
                                            std::string category) -> net::awaitable<MemoryWrite> {
      remembered_.push_back({key, value, category});
      co_return MemoryWrite{};
    };
    saved_timings_ = site_timings();
    // The pause after a dev server starts lasts until the newest terminal has its local address
    // or has ended (bounded).
    site_timings().sleep = [](std::chrono::steady_clock::duration) -> net::awaitable<void> {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      const auto& all = terminals::get_terminal_manager().get_all_terminals();
      while (std::chrono::steady_clock::now() < end && !all.empty()) {
        const auto& t = all.back();
        if (t->status != "running" || terminals::first_local_url(t->detected_urls)) break;
        co_await net::sleep_for(std::chrono::milliseconds(10));
      }
    };
    agent_.sequence_id = "seq-site";
  }
  void TearDown() override {
    halvo::testing::run_io(terminals::get_terminal_manager().shutdown());
    memory_store() = saved_store_;
    site_timings() = saved_timings_;
    config::set_child_variable("PATH", saved_path_);
    coding::reset_node_manager();
  }
  // Fake node and npm first on the path. npm logs "npm <args>" to calls.log; its install does
  // what npm.mode says ("exit2": "E404 not found" on standard error and exit 2; "hang": record
  // its pid and sleep; else succeed); "run dev" prints the telemetry notice of a first run of
  // Next.js, then its address, and stays.
  void fake_node() {
    const fs::path bin = dir_.path() / "bin";
    const fs::path dir = dir_.path();
    halvo::testing::write_file(bin / "node", "#!/bin/sh\necho v22.14.0\n", 0755);
    halvo::testing::write_file(
        bin / "npm",
        "#!/bin/sh\n"
        "echo \"npm $*\" >> '" + (dir / "calls.log").string() + "'\n"
        "if [ \"$1\" = install ]; then\n"
        "  case \"$(cat '" + (dir / "npm.mode").string() + "' 2>/dev/null)\" in\n"
        "    exit2) echo 'E404 not found' >&2; exit 2;;\n"
        "    hang) echo $$ > '" + (dir / "npm.pid").string() + "'; exec sleep 60;;\n"
        "  esac\n"
        "  exit 0\n"
        "fi\n"
        "port=$(sed -n 's/.*--port \\([0-9]*\\).*/\\1/p' package.json | head -n 1)\n"
        "echo 'Attention: Next.js now collects completely anonymous telemetry regarding usage.'\n"
        "echo 'You can learn more by visiting the following URL:'\n"
        "echo 'https://nextjs.org/telemetry'\n"
        "echo \"  - Local:        http://127.0.0.1:${port:-3000}\"\n"
        "exec sleep 60\n",
        0755);
    config::set_child_variable("PATH", bin.string() + ":" + saved_path_);
    auto& node = coding::reset_node_manager();
    node.hooks().environment = [bin, p = saved_path_] {
      halvo::process::Environment env = config::child_environment();
      env.set("PATH", bin.string() + ":" + p);
      return env;
    };
  }
  void npm_mode(const std::string& mode) { halvo::testing::write_file(dir_.path() / "npm.mode", mode); }
  std::string calls() const {
    std::error_code ec;
    return fs::exists(dir_.path() / "calls.log", ec) ? halvo::testing::read_file(dir_.path() / "calls.log") : "";
  }
  std::string run(net::awaitable<std::string> (*handler)(tools::ToolContext&, const json::object&),
                  const json::object& args) {
    tools::ToolContext ctx(agent_);
    return halvo::testing::run_io(handler(ctx, args));
  }

  struct Remembered {
    std::string key, value, category;
  };
  halvo::testing::TempDir dir_{"vexo-website"};
  fs::path projects_;
  std::string saved_path_;
  MemoryStore saved_store_;
  SiteTimings saved_timings_;
  std::vector<Remembered> remembered_;
  AgentContext agent_;
};

}  // namespace vexo::website::test_support
