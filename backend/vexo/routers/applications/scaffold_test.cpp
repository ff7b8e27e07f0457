// Creating applications from the templates with fake npm, npx and uv first on the backend's
// search path: what each was asked, failures that leave no folder, and the names.
#include <signal.h>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "vexo/coding/node_manager.h"
#include "vexo/config/child_env.h"
#include "vexo/routers/applications/scaffold.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/test_support.h"

namespace vexo::routers {
namespace {

namespace ts = test_support;
namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::testing::read_file;
using halvo::testing::write_file;

// Each fake logs "<name> <arguments>" to calls.log and does what the file "<name>.mode" says:
// "fail" (exit 1 with "boom" on standard error), "hang" (record its pid and sleep), or succeed.
void fake_program(const fs::path& bin, const std::string& name, const fs::path& dir) {
  // The mode file is read at each run, so a test can change the behaviour between two requests;
  // without one the mode is empty and the script exits 0. "exec" lets sleep take over the shell's
  // process, so the recorded pid is that of the process that hangs.
  write_file(bin / name,
             "#!/bin/sh\n"
             "echo \"" + name + " $*\" >> '" + (dir / "calls.log").string() + "'\n"
             "mode=$(cat '" + (dir / (name + ".mode")).string() + "' 2>/dev/null)\n"
             "case \"$mode\" in\n"
             "  fail) echo boom >&2; exit 1;;\n"
             "  hang) echo $$ > '" + (dir / (name + ".pid")).string() + "'; exec sleep 30;;\n"
             "esac\n"
             "exit 0\n",
             0755);
}

// Puts the fake programs in front of the real ones and restores the search path, the timeouts and
// the node manager afterwards, since all three belong to the process and would reach the next
// test.
class ScaffoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::wipe_process_data();
    const fs::path bin = dir_.path() / "bin";
    for (const char* p : {"npm", "npx", "uv"}) fake_program(bin, p, dir_.path());
    // Answers with a version whatever it is asked, so the scaffold finds a Node without installing
    // one.
    write_file(bin / "node", "#!/bin/sh\necho v22.14.0\n", 0755);
    saved_path_ = config::child_environment().get("PATH").value_or("/usr/bin:/bin");
    // The old path stays behind the fakes because their scripts need cat and sleep from the
    // system.
    config::set_child_variable("PATH", bin.string() + ":" + saved_path_);
    auto& node = coding::reset_node_manager();
    // Set after the reset, on the manager it returned. The hook captures copies and not the
    // fixture, so it does not depend on the fixture's lifetime.
    node.hooks().environment = [bin, p = saved_path_] {
      halvo::process::Environment env = config::child_environment();
      env.set("PATH", bin.string() + ":" + p);
      return env;
    };
    saved_timeouts_ = applications::scaffold_timeouts();
    app_.include(applications_router());
  }
  void TearDown() override {
    config::set_child_variable("PATH", saved_path_);
    applications::scaffold_timeouts() = saved_timeouts_;
    coding::reset_node_manager();
  }
  // The name is sent as typed; it serves as the title, and the folder name is derived from it.
  ts::Reply create(const std::string& tmpl, const std::string& name) {
    return ts::call(app_, "POST", "/api/applications/create",
                    json::serialize(json::object{{"template", tmpl}, {"name", name}}));
  }
  fs::path projects() const { return config::settings().PROJECTS_DIR; }
  std::string calls() const { return read_file(dir_.path() / "calls.log"); }

  halvo::testing::TempDir dir_{"vexo-scaffold"};
  std::string saved_path_;
  applications::ScaffoldTimeouts saved_timeouts_;
  net::App app_;
};

// In "Été 2024" both accented letters lie outside a-z, so "t" and "2024" remain, joined by one
// dash. In "../../etc" the dots and slashes become a leading dash that is trimmed, which leaves no
// path separators in a name.
TEST(ApplicationName, KeepsLettersAndDigitsJoinedByDashes) {
  for (const auto& [given, name] : std::vector<std::pair<std::string, std::string>>{
           {"My Cool App!!", "my-cool-app"}, {"!!!", "my-project"}, {"Été 2024", "t-2024"},
           {"--a__b--", "a-b"}, {"", "my-project"}, {"../../etc", "etc"}}) {
    EXPECT_EQ(applications::application_name(given), name) << given;
  }
}

// The title has quotes and a "{port}" of its own, to show that it is escaped for JavaScript and
// that its braces are not filled in, although the port is one of the template's fills.
TEST_F(ScaffoldTest, NextAppInstallsItsLockedPackagesWithoutScripts) {
  auto r = create("nextjs-shadcn", "My \"Cool\" {port} App");
  ASSERT_EQ(r.status, 200) << r.body;
  const fs::path folder = projects() / "my-cool-port-app";
  EXPECT_EQ(r.json(), json::value({{"name", "my-cool-port-app"}, {"path", folder.string()}, {"status", "created"}, {"error", nullptr}}));
  // Fixes the order and the exact arguments: npm first, then npx with the pinned shadcn version.
  EXPECT_EQ(calls(), "npm install --ignore-scripts --no-audit --no-fund\nnpx --yes shadcn@4.23.1 init -y --defaults\n");
  EXPECT_NE(read_file(folder / "app/page.jsx").find(R"({"My \"Cool\" {port} App"}</h1>)"), std::string::npos);
  EXPECT_NE(read_file(folder / "app/layout.jsx").find(R"(title: "My \"Cool\" {port} App")"), std::string::npos);
  const json::value pkg = json::parse(read_file(folder / "package.json"));
  EXPECT_EQ(pkg.at("name"), "my-cool-port-app");
  const std::string dev(pkg.at("scripts").at("dev").as_string());
  // The port is picked when the project is created, so the test checks its first digits and not
  // the whole number.
  EXPECT_TRUE(dev.starts_with("next dev --port 188")) << dev;
  EXPECT_TRUE(dev.ends_with(" --hostname 127.0.0.1")) << dev;
  EXPECT_EQ(json::parse(read_file(folder / "package-lock.json")).at("name"), "my-cool-port-app");

  // The same name again: 409, and the folder stays as it was.
  write_file(folder / "mine.txt", "keep");
  // Spelled differently from the first request, but both names shorten to my-cool-port-app, and it
  // is the folder name that collides.
  auto again = create("nextjs-shadcn", "my cool port app");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json().at("detail"), "A project named 'my-cool-port-app' already exists");
  EXPECT_EQ(read_file(folder / "mine.txt"), "keep");
  EXPECT_EQ(create("rails", "x").json().at("detail"), "Unknown template: rails");
}

// Runs the same name twice. The second request gets as far as npm because the first left no folder
// behind; otherwise it would end as a 409.
TEST_F(ScaffoldTest, AFailedOrHangingInstallLeavesNoFolder) {
  halvo::testing::LogCapture log;
  write_file(dir_.path() / "npm.mode", "fail");
  auto failed = create("nextjs-shadcn", "Shop");
  EXPECT_EQ(failed.status, 500);
  // "boom" is what the fake wrote to standard error, trimmed of its newline.
  EXPECT_EQ(failed.json().at("detail"), "npm install failed: boom");
  EXPECT_FALSE(fs::exists(projects() / "shop"));
  EXPECT_TRUE(log.contains("Failed to scaffold project shop: npm install failed: boom"));

  write_file(dir_.path() / "npm.mode", "hang");
  // Far below the 30 seconds the fake sleeps, so the time-out ends the step and not the program.
  applications::scaffold_timeouts().npm_install = std::chrono::milliseconds(300);
  auto hung = create("nextjs-shadcn", "Shop");
  EXPECT_EQ(hung.status, 500);
  // A time-out has no message of its own, so the detail is empty.
  EXPECT_EQ(hung.json().at("detail"), "");
  EXPECT_FALSE(fs::exists(projects() / "shop"));
  const int pid = std::stoi(read_file(dir_.path() / "npm.pid"));
  // Signal 0 sends nothing and just asks whether the process exists. A child that has ended but
  // was not yet waited for would still count, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "npm is still running";
  // Covers both requests: shadcn is not started after an npm install that failed or timed out.
  EXPECT_EQ(calls().find("npx"), std::string::npos);
}

// The opposite of the npm case: uv exits with 1, yet the answer is 200 and the failure appears in
// the log alone.
TEST_F(ScaffoldTest, PythonAppIsCreatedEvenWhenUvFails) {
  halvo::testing::LogCapture log;
  write_file(dir_.path() / "uv.mode", "fail");
  auto r = create("fastapi-uv", "Été 2024");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("name"), "t-2024");
  EXPECT_EQ(calls(), "uv sync\n");
  EXPECT_TRUE(log.contains("uv sync failed for t-2024: boom"));
  // The title keeps its accents in the Python source, while the folder and the package name use
  // the shortened t-2024.
  const std::string main = read_file(projects() / "t-2024/main.py");
  EXPECT_NE(main.find(R"({"message": "Hello from Été 2024"})"), std::string::npos);
  EXPECT_NE(main.find(R"(FastAPI(title="Été 2024"))"), std::string::npos);
  EXPECT_NE(read_file(projects() / "t-2024/pyproject.toml").find("name = \"t-2024\""), std::string::npos);
  EXPECT_EQ(read_file(projects() / "t-2024/.python-version"), "3.12\n");
}

}  // namespace
}  // namespace vexo::routers
