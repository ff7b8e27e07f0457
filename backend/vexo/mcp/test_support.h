// Shared by the MCP tests: one data folder for the test process (the database engine stays on
// its first folder), the scripted server of tests/fakes/mcp over stdio or HTTP, and what it
// received.
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/fake_process.h"
#include "testing/log_capture.h"
#include "testing/run_io.h"
#include "testing/temp_dir.h"
#include "vexo/agent/test_support.h"
#include "vexo/database/db.h"
#include "vexo/database/settings_db.h"

namespace vexo::mcp::test_support {

using vexo::test_support::LogCapture;
using vexo::test_support::run_io;
using vexo::test_support::run_io_until;
using vexo::test_support::TempDir;

// The process's data folder, with settings and the database made on first use.
inline const std::filesystem::path& data_dir() {
  static TempDir dir;
  static const std::filesystem::path data = [] {
    auto d = dir.path() / "data";
    std::filesystem::create_directories(d);
    vexo::test_support::install_test_settings(d);
    database::init_db();
    return d;
  }();
  return data;
}

// The command that runs the fake over stdio with `script`.
inline std::vector<std::string> fake_command(const boost::json::object& script) {
  return {"node", HALVO_FAKE_MCP, "--script", boost::json::serialize(script)};
}

// The fake over HTTP on a port of its own.
class HttpFake {
 public:
  explicit HttpFake(const boost::json::object& script)
      : process_({"node", HALVO_FAKE_MCP, "--http", "--script", boost::json::serialize(script)},
                 std::filesystem::path(HALVO_FAKE_MCP).parent_path(), "FAKE_MCP_PORT", "fake MCP server") {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(process_.port()); }
  int port() const { return process_.port(); }

 private:
  halvo::testing::FakeProcess process_;
};

// What the fake logged, one entry each.
inline std::vector<boost::json::object> logged(const std::filesystem::path& log) {
  std::vector<boost::json::object> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(boost::json::parse(line).as_object());
  return out;
}

// The messages of one method the fake received.
inline std::vector<boost::json::object> received(const std::filesystem::path& log, std::string_view method) {
  std::vector<boost::json::object> out;
  for (auto& e : logged(log)) {
    const auto* m = e.if_contains("message");
    if (!m) continue;
    const auto* name = m->as_object().if_contains("method");
    if (name && name->is_string() && name->as_string() == method) out.push_back(m->as_object());
  }
  return out;
}

// The HTTP requests the fake received.
inline std::vector<boost::json::object> http_requests(const std::filesystem::path& log) {
  std::vector<boost::json::object> out;
  for (auto& e : logged(log)) {
    if (const auto* h = e.if_contains("http")) out.push_back(h->as_object());
  }
  return out;
}

inline bool process_gone(int pid) { return pid > 0 && ::kill(pid, 0) != 0; }

}  // namespace vexo::mcp::test_support
