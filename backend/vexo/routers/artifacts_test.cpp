// The artifacts' dev-server revival with real terminals and a fake npm first on the children's
// PATH: live ports, addresses without a port, the terminal or Vite folder that names a dead
// port, one revival per port, and a full port range.
#include "vexo/routers/artifacts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/json/serialize.hpp>

#include "testing/closed_port.h"
#include "testing/run_io.h"
#include "vexo/apps/dev_servers.h"
#include "vexo/apps/ports.h"
#include "vexo/coding/node_manager.h"
#include "vexo/config/child_env.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/test_support.h"
#include "vexo/terminals/terminals.h"

namespace vexo::routers {
namespace {

namespace ts = test_support;
namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::testing::run_io;
using halvo::testing::run_io_until;
using halvo::testing::write_file;

// A loop-back port the test listens on while this lives.
class HeldPort {
 public:
  // A port that is already taken leaves ok() false instead of throwing, so the test decides
  // whether that matters. Binding to the loop-back address is enough for a "localhost" probe to
  // find it.
  explicit HeldPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Runs the real route against real terminals, with two things replaced: npm is a script that only
// sleeps, and the wait after a restart is recorded instead of waited for. PATH and the timings are
// process-wide, so both are saved in SetUp and put back in TearDown.
class ArtifactRevivalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::wipe_process_data();
    saved_path_ = config::child_environment().get("PATH").value_or("/usr/bin:/bin");
    const fs::path bin = dir_.path() / "bin";
    // The script logs its arguments and then becomes the sleep, so a revived terminal stays alive
    // but never opens its port. A repeated request can therefore be answered only from the
    // recorded terminal, not from a live port.
    write_file(bin / "npm", "#!/bin/sh\necho \"npm $*\" >> '" + (dir_.path() / "npm.log").string() + "'\nexec sleep 120\n",
               0755);
    // The folder goes first, so that the script is found ahead of an npm installed on the machine.
    config::set_child_variable("PATH", bin.string() + ":" + saved_path_);
    coding::reset_node_manager();
    saved_timings_ = artifact_timings();
    // Returns at once and keeps the duration, so the tests can check the wait without spending
    // three seconds on it.
    artifact_timings().sleep = [this](std::chrono::steady_clock::duration d) -> net::awaitable<void> {
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      co_return;
    };
    app_.include(artifacts_router());
  }
  void TearDown() override {
    // The terminals' commands sleep for two minutes, so they are ended here instead of outliving
    // the test.
    run_io(terminals::get_terminal_manager().shutdown());
    artifact_timings() = saved_timings_;
    config::set_child_variable("PATH", saved_path_);
    coding::reset_node_manager();
  }

  // The address is taken by value because the coroutine can outlive the caller's expression when
  // it is spawned and not run to its end at once.
  net::awaitable<ts::Reply> ensure_async(std::string url) {
    net::Request req;
    req.method = "POST";
    EXPECT_TRUE(net::parse_target("/api/artifacts/ensure", req));
    req.body = json::serialize(json::object{{"url", url}});
    req.headers.set("Content-Type", "application/json");
    net::Response res = co_await app_.handle(req);
    co_return ts::Reply{res.status, res.body, res.headers};
  }
  ts::Reply ensure(const std::string& url) { return run_io(ensure_async(url)); }

  // A terminal that prints `line` and stays, in `folder` for `sequence`; waits for its address.
  terminals::TerminalPtr dev_terminal(const std::string& line, const fs::path& folder, const std::string& sequence) {
    fs::create_directories(folder);
    // The shell prints the line once and is then replaced by the sleep, which keeps the terminal
    // in the running list.
    auto t = run_io(terminals::get_terminal_manager().create_terminal("echo '" + line + "'; exec sleep 120",
                                                                      sequence, folder.string()));
    // Output is read after the terminal is created; a request sent before the address is detected
    // would find no terminal for the port.
    EXPECT_TRUE(run_io_until([&] { return !t->detected_urls.empty(); }));
    return t;
  }
  std::vector<terminals::TerminalPtr> revived() const {
    std::vector<terminals::TerminalPtr> out;
    for (const auto& t : terminals::get_terminal_manager().get_all_terminals()) {
      // The route names its terminals "dev-" plus the port, while dev_terminal passes no name, so
      // the prefix picks out just the revived ones.
      if (t->name && t->name->starts_with("dev-")) out.push_back(t);
    }
    return out;
  }
  std::string npm() const { return (dir_.path() / "bin" / "npm").string(); }

  halvo::testing::TempDir dir_{"vexo-artifacts"};
  std::string saved_path_;
  ArtifactTimings saved_timings_;
  std::vector<std::chrono::milliseconds> waits_;
  net::App app_;
};

TEST_F(ArtifactRevivalTest, LiveAndPortlessAddressesStartNothing) {
  // A port found closed is then held by the test itself, which makes it live without assuming a
  // fixed number is free.
  const int live = halvo::testing::closed_port();
  HeldPort held(live);
  ASSERT_TRUE(held.ok());
  const std::string live_url = "http://localhost:" + std::to_string(live) + "/page?x=1";
  const struct {
    std::string url;
    int status;
    std::string answer;
  } cases[] = {
      {live_url, 200, json::serialize(json::object{{"url", live_url}, {"status", "running"}})},
      {"http://localhost/", 200, R"({"url":"http://localhost/","status":"not_found"})"},
      {"http://localhost:abc/", 500, ""},
      {"http://localhost:70000/", 500, ""},
  };
  for (const auto& c : cases) {
    const auto r = ensure(c.url);
    EXPECT_EQ(r.status, c.status) << c.url << " " << r.body;
    // The rows with a bad port leave the answer empty, and only their status is compared.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.url;
    }
  }
  EXPECT_TRUE(revived().empty());
}

TEST_F(ArtifactRevivalTest, ADeadPortIsRestartedWhereItsTerminalRan) {
  const int dead = halvo::testing::closed_port();
  const fs::path folder = dir_.path() / "app";
  dev_terminal("Local: http://localhost:" + std::to_string(dead) + "/", folder, "conv-7");

  const auto r = ensure("http://localhost:" + std::to_string(dead) + "/");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto started = revived();
  ASSERT_EQ(started.size(), 1u);
  const auto& t = started.front();
  // Cuts off "dev-", so "dev-18800" leaves "18800". The port is read back from the name because
  // the test cannot know which one was free.
  const std::string port = t->name->substr(4);
  EXPECT_EQ(r.body, R"({"url":"http://localhost:)" + port + R"(","status":"restarted"})");
  EXPECT_GE(std::stoi(port), apps::kDevPortFirst);
  // The quotes are part of the expected command, since the npm path is written as a shell word.
  EXPECT_EQ(t->command, "'" + npm() + "' run dev -- --port " + port);
  EXPECT_EQ(t->working_dir, folder.string());
  EXPECT_EQ(t->sequence_id, "conv-7");
  // One entry means one start, and 3000 ms is the default restart_wait, which the fixture leaves
  // alone.
  EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(3000)});
}

TEST_F(ArtifactRevivalTest, TheDigitsMayStandAnywhereInADetectedAddress) {
  const int dead = halvo::testing::closed_port();
  // The address names port 9 and carries the dead port only inside a longer number: 5173 would
  // appear as "51731". The match must come from the digit search.
  dev_terminal("ready at http://localhost:9/build/" + std::to_string(dead) + "1", dir_.path() / "other", "conv-8");
  ASSERT_EQ(ensure("http://localhost:" + std::to_string(dead)).status, 200);
  ASSERT_EQ(revived().size(), 1u);
  EXPECT_EQ(revived().front()->sequence_id, "conv-8");
}

TEST_F(ArtifactRevivalTest, WithoutATerminalAViteFolderThatNamesThePortIsUsed) {
  const int dead = halvo::testing::closed_port();
  const std::string url = "http://localhost:" + std::to_string(dead) + "/";
  // With neither a terminal nor a folder the answer repeats the address. Nothing is recorded for
  // the port, so the same request can succeed once the folders below exist.
  EXPECT_EQ(ensure(url).body, json::serialize(json::object{{"url", url}, {"status", "not_found"}}));

  const fs::path projects = config::settings().PROJECTS_DIR;
  write_file(projects / "a-other" / "package.json", "{}");
  // This folder sorts first and has both files but names another port, so the test fails if the
  // first Vite folder is simply taken.
  write_file(projects / "a-other" / "vite.config.ts", "export default { server: { port: 1 } }");
  write_file(projects / "b-site" / "package.json", "{}");
  write_file(projects / "b-site" / "vite.config.ts",
             "export default { server: { port: " + std::to_string(dead) + " } }");
  ASSERT_EQ(ensure(url).status, 200);
  ASSERT_EQ(revived().size(), 1u);
  EXPECT_EQ(revived().front()->working_dir, (projects / "b-site").string());
  // No terminal lends its sequence here, so the route's fallback name is used.
  EXPECT_EQ(revived().front()->sequence_id, "artifact-restart");
}

TEST_F(ArtifactRevivalTest, TwoRequestsForOneDeadPortStartOneServer) {
  const int dead = halvo::testing::closed_port();
  dev_terminal("Local: http://localhost:" + std::to_string(dead) + "/", dir_.path() / "app", "conv-9");
  const std::string url = "http://localhost:" + std::to_string(dead) + "/";
  // Both requests run on the loop at once.
  std::optional<ts::Reply> first;
  std::optional<ts::Reply> second;
  // Both coroutines find the port dead and meet at its lock. The one that waits then finds the
  // first one's terminal recorded and still running, and answers with its address.
  boost::asio::co_spawn(net::io(), ensure_async(url), [&](std::exception_ptr, ts::Reply r) { first = r; });
  boost::asio::co_spawn(net::io(), ensure_async(url), [&](std::exception_ptr, ts::Reply r) { second = r; });
  ASSERT_TRUE(run_io_until([&] { return first && second; }));
  EXPECT_EQ(revived().size(), 1u);
  EXPECT_EQ(first->status, 200);
  // Equal bodies show that the second request was given the first one's new port and not one of
  // its own.
  EXPECT_EQ(first->body, second->body);
}

TEST_F(ArtifactRevivalTest, AFullPortRangeFails) {
  const int dead = halvo::testing::closed_port();
  dev_terminal("Local: http://localhost:" + std::to_string(dead) + "/", dir_.path() / "app", "conv-10");
  // HeldPort can be neither copied nor moved, so the vector holds pointers.
  std::vector<std::unique_ptr<HeldPort>> range;
  for (int p = apps::kDevPortFirst; p < apps::kDevPortFirst + apps::kDevPortTries; ++p) {
    range.push_back(std::make_unique<HeldPort>(p));  // a port someone else holds is full too
  }
  for (int i = 0; i < 2; ++i) {  // the port's lock is released after the failure
    const auto r = ensure("http://localhost:" + std::to_string(dead) + "/");
    EXPECT_EQ(r.status, 500) << r.body;
    // The text is that of the port search's exception, which the route passes on unchanged.
    EXPECT_NE(r.body.find("No available port in range 18800-18899"), std::string::npos) << r.body;
  }
  EXPECT_TRUE(revived().empty());
}

}  // namespace
}  // namespace vexo::routers
