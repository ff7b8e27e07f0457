// The dev-server routes on the fixture applications (tests/fixtures/apps) with Debian's npm
// and node: launch, already running, stop, the processes, builds, installs and their bounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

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
using halvo::testing::read_file;
using halvo::testing::run_io;
using halvo::testing::run_io_until;
using halvo::testing::write_file;

const fs::path kFixtures = fs::path(HALVO_TESTS_DIR) / "fixtures" / "apps";

// Processes (zombies aside) whose working folder is `dir`.
int processes_in(const fs::path& dir) {
  // Finds processes by the cwd link under /proc, so children that npm started are counted as well,
  // whatever their names. The comparison is exact: a process in a subfolder of `dir` does not
  // count.
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const fs::path cwd = fs::read_symlink(it->path() / "cwd", e2);
    // Entries of /proc that are not processes have no cwd link, and a process may end between the
    // listing and this read. Both give an error here and are skipped.
    if (e2 || cwd != dir) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may contain ')' itself, so the last one is
    // sought. The state letter is two characters further on: in "42 (node) Z 1" the parenthesis is
    // at index 8 and the Z at 10.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    ++n;
  }
  return n;
}

// A listener on a loop-back port that the test holds.
class Listener {
 public:
  // A constructor cannot use ASSERT macros, so failure is kept in ok_ and the test has to check
  // ok() before it relies on the port.
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without listen() the port would be taken but would refuse connections, so both calls have to
    // succeed.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The timings, the children's PATH, the node manager and the terminal manager are shared by the
// whole process. SetUp saves what a test may change and TearDown puts it back, so the tests do not
// depend on their order.
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::wipe_process_data();
    projects_ = config::settings().PROJECTS_DIR;
    fs::create_directories(projects_);
    saved_path_ = config::child_environment().get("PATH").value_or("/usr/bin:/bin");
    coding::reset_node_manager();
    // The copy has to be taken before sleep is replaced below, or TearDown would restore the
    // replacement.
    saved_ = apps::dev_server_timings();
    // A check waits until the newest terminal has printed its address or ended (bounded), so
    // that a loaded machine never runs out of checks.
    apps::dev_server_timings().sleep = [](std::chrono::steady_clock::duration) -> net::awaitable<void> {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // This is a reference to the manager's own list, so a terminal opened during the wait is
      // seen on the next turn.
      auto& all = terminals::get_terminal_manager().get_all_terminals();
      while (std::chrono::steady_clock::now() < end) {
        if (all.empty()) break;
        // Taken anew on each turn, so that no reference into the list is held across the co_await
        // below, during which the list may change.
        const auto& t = all.back();
        if (t->status != "running" || t->get_recent_output(500).find("Local:") != std::string::npos) break;
        // The pause gives the loop back to the work that reads the terminal's output. A blocking
        // sleep would hold up the very text this waits for.
        co_await net::sleep_for(std::chrono::milliseconds(10));
      }
    };
    app_.include(applications_router());
  }
  void TearDown() override {
    // Servers still running are ended first, before the settings they were started under are put
    // back.
    run_io(terminals::get_terminal_manager().shutdown());
    apps::dev_server_timings() = saved_;
    config::set_child_variable("PATH", saved_path_);
    coding::reset_node_manager();
  }
  // The fixture `fixture` as the application `name`, with an empty node_modules unless told.
  fs::path add_app(const std::string& fixture, const std::string& name, bool modules = true) {
    // The folder name is the application name that the routes take in their path.
    const fs::path dir = projects_ / name;
    fs::copy(kFixtures / fixture, dir, fs::copy_options::recursive);
    fs::copy_file(kFixtures / "lib" / "server.js", dir / "server.js");
    fs::copy_file(kFixtures / "lib" / "build.js", dir / "build.js");
    // With this folder in place launch and build go straight to the script. Without it they run an
    // install first, which the install test relies on.
    if (modules) fs::create_directories(dir / "node_modules");
    return dir;
  }
  // A fake program first on the children's PATH: logs "<name> <args>" to calls.log, then runs
  // `then` (a shell line; "$@" are its arguments).
  void fake_first(const std::string& name, const std::string& then) {
    const fs::path bin = dir_.path() / "bin";
    // "$*" puts all arguments on one line, so `pnpm run dev` is logged as "pnpm run dev". Mode
    // 0755 is needed for the script to be found and run as a program.
    write_file(bin / name,
               "#!/bin/sh\necho \"" + name + " $*\" >> '" + (dir_.path() / "calls.log").string() + "'\n" + then + "\n",
               0755);
    // Built from the saved PATH and not the current one, so a second call does not stack the
    // folder twice. The real programs stay reachable behind the fake one.
    config::set_child_variable("PATH", bin.string() + ":" + saved_path_);
    // The node manager is reset after each change of PATH in this fixture; keep the two steps
    // together.
    coding::reset_node_manager();
  }
  std::string calls() const {
    std::error_code ec;
    // No log means that no fake program has run yet, which reads as an empty string.
    return fs::exists(dir_.path() / "calls.log", ec) ? read_file(dir_.path() / "calls.log") : "";
  }
  // Hands the request straight to the app without a socket. run_io returns once the handler has
  // finished, so a test can check the terminals right after the call.
  ts::Reply send(const std::string& method, const std::string& target, std::string body = {}) {
    net::Request req;
    req.method = method;
    EXPECT_TRUE(net::parse_target("/api/applications" + target, req));
    req.body = std::move(body);
    if (!req.body.empty()) req.headers.set("Content-Type", "application/json");
    const net::Response res = run_io(app_.handle(req));
    return ts::Reply{res.status, res.body, res.headers};
  }
  std::vector<std::pair<std::string, std::string>> running() { return run_io(apps::get_running_apps()); }
  // Looked up on the children's PATH at the time of the call, because the commands under test hold
  // the full path. After fake_first("npm", ...) it would name the fake.
  static std::string npm() { return apps::find_on_child_path("npm").value_or(fs::path("npm")).string(); }

  halvo::testing::TempDir dir_{"vexo-devservers"};
  fs::path projects_;
  std::string saved_path_;
  apps::DevServerTimings saved_;
  net::App app_;
};

TEST_F(DevServerTest, LaunchesABuiltNextAppInStartModeAndStopsIt) {
  add_app("nextjs", "shop");
  // Asked before the launch, to learn which port the launch will pick. This holds as long as
  // nothing else takes that port in between.
  const int port = apps::_find_available_port();
  auto r = send("POST", "/shop/launch");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value body = r.json();
  EXPECT_EQ(body.at("status"), "started");
  EXPECT_EQ(body.at("port"), port);
  EXPECT_EQ(body.at("url"), json::value("http://localhost:" + std::to_string(port)));
  auto& mgr = terminals::get_terminal_manager();
  ASSERT_EQ(mgr.count(), 1U);
  // Kept for the whole test, because its status is read again after the stop.
  const auto t = mgr.get_all_terminals().front();
  EXPECT_EQ(body.at("terminal_id"), json::value(t->id));
  // No mode was sent, so "start" was chosen for this built application. The bare "--" makes npm
  // pass the port option on to the script instead of reading it itself.
  EXPECT_EQ(t->command, "'" + npm() + "' run start -- -p " + std::to_string(port));
  EXPECT_EQ(t->sequence_id, "app-shop");
  EXPECT_EQ(t->name, "dev-shop-" + std::to_string(port));
  EXPECT_EQ(t->working_dir, (projects_ / "shop").string());
  EXPECT_EQ(running(), (std::vector<std::pair<std::string, std::string>>{
                           {"shop", "http://localhost:" + std::to_string(port)}}));

  const json::value procs = send("GET", "/shop/processes").json();
  ASSERT_EQ(procs.at("processes").as_array().size(), 1U);
  const json::object& p = procs.at("processes").at(0).as_object();
  EXPECT_EQ(p.at("id"), json::value(t->id));
  EXPECT_EQ(p.at("status"), "running");
  EXPECT_EQ(p.at("ports"), json::array({port}));
  EXPECT_EQ(p.at("urls"), json::array({json::value("http://localhost:" + std::to_string(port))}));

  EXPECT_EQ(send("POST", "/shop/stop").json().at("status"), "stopped");
  // The stop may answer before the process has ended, so the status is polled. Only after that are
  // the empty list and "not_running" certain.
  ASSERT_TRUE(run_io_until([&] { return t->status == "stopped"; }));
  EXPECT_TRUE(running().empty());
  EXPECT_EQ(send("POST", "/shop/stop").json().at("status"), "not_running");
  // For stop and processes an unknown application is no error: they answer "not_running" and an
  // empty list, unlike launch and build, which answer 404.
  EXPECT_EQ(send("POST", "/nothing/stop").json().at("status"), "not_running");
  EXPECT_EQ(send("GET", "/nothing/processes").json().at("processes"), json::array());
}

TEST_F(DevServerTest, ModesPortsAndRefusedBodies) {
  add_app("nextjs", "shop");
  // The same built fixture as in the test above, where no mode led to "start"; an explicit mode
  // wins over that choice.
  auto r = send("POST", "/shop/launch", R"({"mode":"dev"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const int port = static_cast<int>(r.json().at("port").as_int64());
  EXPECT_EQ(terminals::get_terminal_manager().get_all_terminals().front()->command,
            "'" + npm() + "' run dev -- -p " + std::to_string(port));

  // Another application on a port where something listens already: started at the first check.
  add_app("echo", "echo");
  // Searching from port + 1 keeps clear of the port that the shop server has. If shop is on 3000,
  // the search begins at 3001.
  const int busy = apps::_find_available_port(port + 1);
  // The listener has to stay open during the launch, as it is what answers on the port when the
  // check is made.
  Listener held(busy);
  ASSERT_TRUE(held.ok());
  // Allows a single check, so "started" cannot come from a later one.
  apps::dev_server_timings().launch_checks = 1;
  r = send("POST", "/echo/launch", json::serialize(json::object{{"port", busy}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("status"), "started");
  EXPECT_EQ(r.json().at("port"), busy);
  EXPECT_EQ(terminals::get_terminal_manager().get_all_terminals().back()->command,
            "'" + npm() + "' run dev -- --port " + std::to_string(busy));

  // Two terminals exist by now. The refused requests below must not add one, which the last line
  // of the test compares.
  const std::size_t before = terminals::get_terminal_manager().count();
  struct Case {
    std::string target, body;
    int status;
    std::string detail;
  };
  // The schema refuses the ports with 422 before launch_app is reached, while the bad mode and the
  // unknown names are refused further in. An empty detail means that only the status is checked.
  for (const Case& c : std::vector<Case>{
           {"/echo/launch", R"({"mode":"x"})", 400, "Invalid mode: x"},
           {"/echo/launch", R"({"port":70000})", 422, ""},
           {"/echo/launch", R"({"port":-1})", 422, ""},
           {"/nothing/launch", "", 404, "Project not found: nothing"},
           {"/nothing/build", "", 404, "Project not found: nothing"},
       }) {
    auto res = send("POST", c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.target << " " << c.body << ": " << res.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(res.json().at("detail"), json::value(c.detail)) << c.body;
    }
  }
  EXPECT_EQ(terminals::get_terminal_manager().count(), before);
}

TEST_F(DevServerTest, ARunningAppIsFoundAgainAndLaunchedOnce) {
  add_app("echo", "echo");
  // Two launches at once: one terminal, the second answers "already_running".
  net::Request a, b;
  a.method = b.method = "POST";
  ASSERT_TRUE(net::parse_target("/api/applications/echo/launch", a));
  ASSERT_TRUE(net::parse_target("/api/applications/echo/launch", b));
  auto both = [&]() -> net::awaitable<std::pair<net::Response, net::Response>> {
    // The first launch runs as its own coroutine on the loop while this one awaits the second, so
    // the two overlap. The requests are captured by reference and outlive both, since run_io waits
    // for the pair.
    auto first = boost::asio::co_spawn(net::io(), app_.handle(a), boost::asio::use_future);
    net::Response second = co_await app_.handle(b);
    // Calling get() on a future that is not ready would block the thread that runs the loop, and
    // the first launch could never finish. Polling with an awaited sleep lets it go on.
    while (first.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      co_await net::sleep_for(std::chrono::milliseconds(5));
    std::pair<net::Response, net::Response> out(first.get(), std::move(second));
    co_return out;
  };
  const auto [r1, r2] = run_io(both());
  ASSERT_EQ(r1.status, 200) << r1.body;
  ASSERT_EQ(r2.status, 200) << r2.body;
  const json::value j1 = json::parse(r1.body), j2 = json::parse(r2.body);
  EXPECT_EQ(j1.at("status"), "started");
  EXPECT_EQ(j2.at("status"), "already_running");
  EXPECT_EQ(j2.at("port"), j1.at("port"));
  EXPECT_EQ(j2.at("terminal_id"), j1.at("terminal_id"));
  EXPECT_EQ(terminals::get_terminal_manager().count(), 1U);
  // And again later.
  const json::value j3 = send("POST", "/echo/launch").json();
  EXPECT_EQ(j3.at("status"), "already_running");
  EXPECT_EQ(j3.at("terminal_id"), j1.at("terminal_id"));
  EXPECT_EQ(terminals::get_terminal_manager().count(), 1U);

  // Stop, launch, stop: the second stop ends the second terminal.
  auto& mgr = terminals::get_terminal_manager();
  EXPECT_EQ(send("POST", "/echo/stop").json().at("status"), "stopped");
  // Without this wait the next launch could still find the first server running and answer
  // "already_running".
  ASSERT_TRUE(run_io_until([&] { return mgr.get_all_terminals().front()->status == "stopped"; }));
  const json::value again = send("POST", "/echo/launch").json();
  ASSERT_EQ(again.at("status"), "started") << again;
  // An ended terminal stays in the list, so the count grows to two: front() is the stopped one and
  // back() the new one.
  ASSERT_EQ(mgr.count(), 2U);
  EXPECT_EQ(again.at("terminal_id"), json::value(mgr.get_all_terminals().back()->id));
  EXPECT_EQ(send("POST", "/echo/stop").json().at("status"), "stopped");
  ASSERT_TRUE(run_io_until([&] { return mgr.get_all_terminals().back()->status == "stopped"; }));
  // The processes route lists ended terminals as well as running ones.
  EXPECT_EQ(send("GET", "/echo/processes").json().at("processes").as_array().size(), 2U);
}

TEST_F(DevServerTest, AServerThatEndsAnswers502WithItsOutput) {
  const fs::path dir = add_app("echo", "echo");
  // The presence of this empty file is enough to make the fixture's server end early, after it has
  // printed the "bye" looked for below.
  write_file(dir / "exit-at-once", "");
  auto r = send("POST", "/echo/launch");
  ASSERT_EQ(r.status, 502) << r.body;
  const std::string detail(r.json().at("detail").as_string());
  EXPECT_TRUE(detail.starts_with("App failed to start: ")) << detail;
  EXPECT_NE(detail.find("bye"), std::string::npos) << detail;
}

TEST_F(DevServerTest, TheLockFileChoosesThePackageManager) {
  const fs::path dir = add_app("echo", "echo");
  write_file(dir / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
  // Without pnpm on the path: npm.
  EXPECT_EQ(apps::package_manager(dir), npm());
  // The fake passes its arguments on to the real npm, so the server does start and the launch can
  // answer 200.
  fake_first("pnpm", "exec npm \"$@\"");
  const std::string pnpm = (dir_.path() / "bin" / "pnpm").string();
  EXPECT_EQ(apps::package_manager(dir), pnpm);
  auto r = send("POST", "/echo/launch");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string port = std::to_string(r.json().at("port").as_int64());
  EXPECT_EQ(terminals::get_terminal_manager().get_all_terminals().front()->command,
            "'" + pnpm + "' run dev -- --port " + port);
  // The log holds a single line, which also shows that no install ran, as node_modules exists.
  EXPECT_EQ(calls(), "pnpm run dev -- --port " + port + "\n");
  // A single quote cannot stand inside single quotes in a shell. The word is therefore closed, an
  // escaped quote is added and the word is opened again: '/a b/it' then \' then 's'.
  EXPECT_EQ(apps::shell_word("/a b/it's"), "'/a b/it'\\''s'");
}

TEST_F(DevServerTest, BuildsSucceedFailAndEndAtTheirBound) {
  const fs::path dir = add_app("echo", "echo");
  auto r = send("POST", "/echo/build");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"status":"success","error":null})"));
  EXPECT_TRUE(fs::exists(dir / "dist" / "index.html"));

  // The fixture's build script takes its behaviour from this file: "fail" ends with an error,
  // "hang" does not end by itself.
  write_file(dir / "build-mode", "fail");
  r = send("POST", "/echo/build");
  EXPECT_EQ(r.json().at("status"), "failed");
  EXPECT_NE(std::string(r.json().at("error").as_string()).find("bad"), std::string::npos) << r.body;

  write_file(dir / "build-mode", "hang");
  // Has to be longer than npm needs to start the script, so that the bound strikes while the
  // script hangs.
  apps::dev_server_timings().build = std::chrono::milliseconds(3000);
  r = send("POST", "/echo/build");
  // The text is fixed and does not follow the timing, so it speaks of five minutes after a bound
  // of three seconds.
  EXPECT_EQ(r.json(), json::parse(R"({"status":"failed","error":"Build timed out after 5 minutes"})"));
  // npm and the script it started both work in this folder, so zero shows that the whole process
  // tree has ended, not just npm.
  EXPECT_TRUE(run_io_until([&] { return processes_in(dir) == 0; }, std::chrono::seconds(10)));
}

TEST_F(DevServerTest, AnInstallPastItsBoundFailsAndLeavesNothing) {
  const fs::path dir = add_app("echo", "echo", /*modules=*/false);
  // exec replaces the shell, so one process remains to be ended, and 60 seconds is far past the
  // bound below. Any other npm call would only be logged and succeed.
  fake_first("npm", "if [ \"$1\" = install ]; then exec sleep 60; fi");
  apps::dev_server_timings().install = std::chrono::milliseconds(1500);
  for (const char* route : {"/echo/launch", "/echo/build"}) {
    auto r = send("POST", route);
    EXPECT_EQ(r.status, 500) << route << ": " << r.body;
    EXPECT_TRUE(run_io_until([&] { return processes_in(dir) == 0; }, std::chrono::seconds(10))) << route;
  }
  // One install for each route and no "npm run" after it: a failed install ends the request before
  // the script starts.
  EXPECT_EQ(calls(), "npm install\nnpm install\n");
  EXPECT_EQ(terminals::get_terminal_manager().count(), 0U);
}

}  // namespace
}  // namespace vexo::routers
