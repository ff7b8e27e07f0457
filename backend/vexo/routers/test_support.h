// Shared by the router tests: one data folder for the process-wide settings and database
// engine, and a way to run requests through an application without a network.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "net/app.h"
#include "testing/temp_dir.h"
#include "vexo/config/settings.h"
#include "vexo/database/schema.h"
#include "vexo/database/settings_db.h"

namespace vexo::routers::test_support {

namespace fs = std::filesystem;
namespace json = boost::json;

using halvo::testing::read_file;
using halvo::testing::write_file;

// The one folder behind the process-wide engine (the engine keeps its first data folder).
// Removed when the test program ends.
inline const fs::path& process_base() {
  static const halvo::testing::TempDir base("vexo-routers");
  return base.path();
}

// The environment the process-wide settings are built from in these tests.
inline config::EnvMap base_env() {
  return {{"HALVO_PHONE_DATA_PATH", (process_base() / "data").string()},
          {"HALVO_PHONE_ENV_FILE", (process_base() / "user.env").string()}};
}

// Fresh process-wide settings on the test data folder, its layout, and empty tables.
inline void reset_process_state() {
  auto& s =
      config::install_settings(config::Settings::build(base_env(), process_base() / "program"));
  s.ensure_data_directories();
  database::init_db();
  auto session = database::get_session();
  for (auto table : database::kTableNames) {
    session.prepare("DELETE FROM " + std::string(table)).run();
  }
  session.commit();
}

// Deletes everything in the test data folder (the engine's connections first), then does what
// reset_process_state does.
inline void wipe_process_data() {
  // The engine takes its folder from the settings when first used.
  config::install_settings(config::Settings::build(base_env(), process_base() / "program"));
  database::engine().dispose();
  std::error_code ec;
  fs::remove_all(process_base() / "data", ec);
  fs::remove(process_base() / "user.env", ec);
  reset_process_state();
}

struct Reply {
  int status = 0;
  std::string body;
  net::Headers headers;
  json::value json() const { return json::parse(body); }
};

// A stream writer that keeps what is written.
struct CollectingWriter : net::StreamWriter {
  std::string* out = nullptr;
  net::awaitable<bool> write(std::string_view chunk) override {
    out->append(chunk);
    co_return true;
  }
};

// Runs a request through `app` on a private loop; a streamed body is collected whole.
inline Reply call(const net::App& app, std::string method, std::string target,
                  std::string body = {}, std::string content_type = "application/json") {
  net::Request req;
  req.method = std::move(method);
  EXPECT_TRUE(net::parse_target(target, req)) << target;
  req.body = std::move(body);
  if (!req.body.empty()) req.headers.set("Content-Type", content_type);
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, app.handle(req), boost::asio::use_future);
  io.run();
  net::Response res = fut.get();
  Reply out{res.status, res.body, res.headers};
  if (res.stream) {
    CollectingWriter writer;
    writer.out = &out.body;
    io.restart();
    auto done = boost::asio::co_spawn(io, res.stream(writer), boost::asio::use_future);
    io.run();
    done.get();
  } else if (res.file) {
    out.body = read_file(*res.file);
  }
  return out;
}

inline Reply call_json(const net::App& app, std::string method, std::string target,
                       const json::value& body) {
  return call(app, std::move(method), std::move(target), json::serialize(body));
}

}  // namespace vexo::routers::test_support
