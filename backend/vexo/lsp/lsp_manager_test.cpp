// Which server serves a file, and the manager's starts, failures and shutdown, with the scripted
// server standing in for the typescript and python servers.
#include "vexo/lsp/lsp_manager.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "testing/log_capture.h"
#include "testing/run_io.h"
#include "testing/temp_dir.h"

namespace vexo::lsp {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using halvo::testing::run_io;
using namespace std::chrono_literals;

// Parent folders are made first because an output stream creates the file but no missing folders.
// An existing file is truncated, and the default empty text is enough for a root marker, whose
// name alone counts.
void touch(const fs::path& p, const std::string& text = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A program named `name` in `dir` that runs the scripted server.
void fake_program(const fs::path& dir, const std::string& name) {
  // Node is looked up on the test process's own PATH and the path found is written into the
  // script, so the launch does not depend on the PATH that the fixture hands to servers.
  const auto node = halvo::process::find_program("node", std::getenv("PATH"));
  ASSERT_TRUE(node);
  // `exec` replaces the shell by node, so the pid the manager holds is the server's own. Without
  // it a pid check after shutdown would watch the shell and could miss a server still running.
  touch(dir / name, "#!/bin/sh\nexec " + node->string() + " " + HALVO_FAKE_LSP + "\n");
  // A file written through a stream has no execute bit, and without one it could not be launched
  // as a program.
  fs::permissions(dir / name, fs::perms::owner_all);
}

TEST(LspServers, ChoiceByExactSuffixAndLanguageIds) {
  const struct {
    const char* suffix;
    const char* server;  // empty: none
  } cases[] = {{".ts", "typescript"}, {".tsx", "typescript"}, {".jsx", "typescript"}, {".js", "typescript"},
               {".py", "python"},     {".go", "go"},          {".rs", "rust"},        {".TS", ""},
               {".mjs", ""},          {".cjs", ""},           {".txt", ""},           {"", ""}};
  for (const auto& c : cases) {
    const auto* row = find_server_for_extension(c.suffix);
    // A null row is turned into an empty string, so suffixes with and without a server go through
    // one comparison. `.TS` expects none although `.ts` is served, because case counts.
    EXPECT_EQ(row ? std::string(row->id) : "", c.server) << c.suffix;
  }
  // The paths need not exist, as the suffix decides. `.tsx` and `.jsx` share the typescript server
  // yet have language ids of their own.
  EXPECT_EQ(get_language_id("a/b.tsx"), "typescriptreact");
  EXPECT_EQ(get_language_id("b.jsx"), "javascriptreact");
  EXPECT_EQ(get_language_id("c.py"), "python");
  EXPECT_EQ(get_language_id("Makefile"), "plaintext");
  // Index 2 is the go row, so this also holds the table to its order: typescript, python, go,
  // rust.
  EXPECT_EQ(LSP_SERVERS[2].install_hint, "go install golang.org/x/tools/gopls@latest");
}

TEST(LspServers, TheNearestMarkerWithinTwentyFoldersIsTheRoot) {
  halvo::testing::TempDir dir("lsp-roots");
  const fs::path top = dir.path();
  touch(top / "package.json");
  touch(top / "pkg" / "tsconfig.json");
  const std::vector<std::string_view> ts{"package.json", "tsconfig.json"};
  EXPECT_EQ(find_project_root(top / "a.ts", ts), top);
  // `pkg` wins over `top` although `package.json` stands first in the marker list: nearness goes
  // before marker order. `src` is never created, so the climb must work from the path alone.
  EXPECT_EQ(find_project_root(top / "pkg" / "src" / "b.ts", ts), top / "pkg");
  // The file's own folder is the first of the twenty: a marker 19 levels above it is found,
  // one 20 levels above is not.
  fs::path deep = top / "deep";
  touch(deep / "requirements.txt");
  fs::path at19 = deep, at20 = deep;
  // For a file in `at19` the folder itself is number 1 and `deep`, 19 steps up, is number 20, the
  // last one looked at. From `at20` it would be number 21.
  for (int i = 0; i < 19; ++i) at19 /= "d";
  for (int i = 0; i < 20; ++i) at20 /= "d";
  const std::vector<std::string_view> py{"pyproject.toml", "requirements.txt"};
  EXPECT_EQ(find_project_root(at19 / "x.py", py), deep);
  EXPECT_EQ(find_project_root(at20 / "x.py", py), std::nullopt);
}

// Runs a real manager against scripted programs in a temporary `bin` folder. Tests steer the next
// start by changing `path_` or `script_`, which the environment callback reads when it is called,
// not when it is set.
class LspManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fake_program(bin_, "typescript-language-server");
    fake_program(bin_, "pyright-langserver");
    manager_.environment = [this] {
      auto env = halvo::process::Environment::current();
      env.set("PATH", path_);
      env.set("FAKE_LSP_SCRIPT", script_);
      return env;
    };
  }
  // Runs also after tests that have already shut the manager down, so a second shutdown with
  // nothing left must work. It comes before the members are destroyed, while the temporary folder
  // still exists.
  void TearDown() override { run_io(manager_.shutdown()); }

  // Declaration order matters: `bin_` is built from `dir_` and `path_` from `bin_`. Being first,
  // `dir_` is also destroyed last, after the manager.
  halvo::testing::TempDir dir_{"lsp-manager"};
  fs::path bin_ = dir_.path() / "bin";
  std::string path_ = bin_.string() + ":/usr/bin:/bin";
  std::string script_ = "{}";
  LSPManager manager_;
};

TEST_F(LspManagerTest, OneServerPerRootAndKind) {
  const fs::path app = dir_.path() / "app";
  touch(app / "package.json");
  // Both kinds of marker lie in the same folder, so the root alone cannot tell the clients apart;
  // the server kind has to be part of the key.
  touch(app / "requirements.txt");
  touch(app / "pkg" / "package.json");
  halvo::testing::LogCapture logs;
  auto a = run_io(manager_.ensure_client(app / "a.ts"));
  auto b = run_io(manager_.ensure_client(app / "src" / "b.tsx"));
  auto py = run_io(manager_.ensure_client(app / "c.py"));
  auto nested = run_io(manager_.ensure_client(app / "pkg" / "d.ts"));
  ASSERT_TRUE(a && b && py && nested);
  // Pointer equality shows that the second file got the running client and not an equal one. `src`
  // holds no marker, so `b.tsx` climbs to `app` like `a.ts`.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, py);
  EXPECT_NE(a, nested);
  EXPECT_EQ(py->server_id(), "python");
  EXPECT_EQ(nested->root(), (app / "pkg").string());
  EXPECT_TRUE(logs.contains("LSP [typescript] spawned for " + app.string() + " (global)"));
  const auto status = manager_.get_status();
  // Four calls leave three clients: typescript and python for `app`, and typescript for `app/pkg`.
  // A key is the root, a colon and the server id.
  EXPECT_EQ(status.at("active").as_object().size(), 3u);
  EXPECT_EQ(status.at("active").at(app.string() + ":python"),
            (json::object{{"server_id", "python"}, {"root", app.string()}}));
  EXPECT_EQ(status.at("configured"), (json::array{"typescript", "python", "go", "rust"}));

  // Open first, then changes; diagnostics once the server has published for the new text.
  const std::string file = (app / "a.ts").string();
  run_io(manager_.notify_file_changed(file, "one"));
  run_io(manager_.notify_file_changed(file, "two"));
  // With a wait of zero, the call depends on a list newer than the text "two"; the 20 s are only a
  // cap.
  const auto d = run_io(manager_.get_diagnostics(file, 0ms, 20s));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].at("message"), "version 1");

  const std::vector<int> pids{a->pid(), py->pid(), nested->pid()};
  run_io(manager_.shutdown());
  EXPECT_TRUE(logs.contains("LSP: all servers shut down"));
  // Signal 0 delivers nothing and just tests whether the pid exists. A child that has ended but
  // was not reaped would still count as existing, so this also demands that the manager collected
  // it.
  for (const int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;
  EXPECT_TRUE(manager_.get_status().at("active").as_object().empty());
}

TEST_F(LspManagerTest, ReasonsWhenNoServerServesAFile) {
  const fs::path app = dir_.path() / "app";
  touch(app / "Cargo.toml");
  touch(app / "go.mod");
  touch(app / "package.json");
  const fs::path loose = fs::path("/") / "nonexistent-root-for-lsp" / "x.py";
  // `Makefile` has no suffix, so the empty string leaves two spaces in its expected reason.
  const struct {
    fs::path file;
    std::optional<std::string> reason;
  } cases[] = {
      {app / "notes.txt", "no LSP server configured for .txt files"},
      {app / "Makefile", "no LSP server configured for  files"},
      {app / "A.TS", "no LSP server configured for .TS files"},
      {loose, "no project root found (looked for pyproject.toml, setup.py, setup.cfg, requirements.txt)"},
      {app / "main.rs", "binary not found: rust-analyzer. Install with: rustup component add rust-analyzer"},
      {app / "main.go",
       "binary not found: gopls. Install with: go install golang.org/x/tools/gopls@latest"},
      {app / "ok.ts", std::nullopt},
  };
  // `ensure_client` goes first, since a missing binary is found out by trying to start the server;
  // the reason is then asked for the same file.
  for (const auto& c : cases) {
    auto client = run_io(manager_.ensure_client(c.file));
    EXPECT_EQ(client != nullptr, !c.reason) << c.file;
    EXPECT_EQ(manager_.get_failure_reason(c.file), c.reason) << c.file;
  }
  // A recorded reason is given again without a new start.
  halvo::testing::LogCapture logs;
  // `other.rs` has the same root and server as `main.rs`, so it meets the reason recorded for that
  // pair. The log capture begins after the loop, hence a count of 0 means no second attempt was
  // logged.
  EXPECT_FALSE(run_io(manager_.ensure_client(app / "other.rs")));
  EXPECT_EQ(logs.count("rust-analyzer"), 0u);
  EXPECT_TRUE(run_io(manager_.get_diagnostics((app / "other.rs").string(), 0ms, 1s)).empty());
  EXPECT_FALSE(run_io(manager_.hover((app / "other.rs").string(), 0, 0)));
}

TEST_F(LspManagerTest, AProjectsOwnCopyServesAndAFailedStartLeavesNothing) {
  const fs::path app = dir_.path() / "app";
  touch(app / "package.json");
  touch(app / "requirements.txt");
  path_ = "/usr/bin:/bin";  // neither server on the search path
  // The project's parent holds the packages: found as a project's copy.
  fake_program(dir_.path() / "node_modules" / ".bin", "typescript-language-server");
  halvo::testing::LogCapture logs;
  auto ts = run_io(manager_.ensure_client(app / "a.ts"));
  ASSERT_TRUE(ts);
  EXPECT_TRUE(logs.contains("LSP [typescript] spawned for " + app.string() + " (project)"));
  // The shared `node_modules/.bin` holds just the typescript program, so python fails in the very
  // project where typescript has started.
  EXPECT_FALSE(run_io(manager_.ensure_client(app / "b.py")));
  EXPECT_EQ(manager_.get_failure_reason(app / "b.py"),
            "binary not found: pyright-langserver. Install with: npm install -g pyright");

  // A server that refuses the handshake: the reason, the hint, and no process left behind.
  run_io(manager_.shutdown());
  // The shutdown before this made the manager forget its client for `app`; otherwise the next call
  // would return that client and the new path and script would go unused.
  path_ = bin_.string() + ":/usr/bin:/bin";
  script_ = R"({"initialize":"error"})";
  EXPECT_FALSE(run_io(manager_.ensure_client(app / "a.ts")));
  EXPECT_EQ(manager_.get_failure_reason(app / "a.ts"),
            "spawn failed: cannot start here. Install with: npm install -g typescript-language-server typescript");
  EXPECT_TRUE(logs.contains("LSP [typescript] spawn failed: cannot start here."));
  // One entry, not two: the pyright reason recorded earlier went with the shutdown, and the
  // refused typescript start is the one added since.
  EXPECT_EQ(manager_.get_status().at("broken").as_object().size(), 1u);
}

TEST_F(LspManagerTest, ConcurrentFirstCallsShareOneStart) {
  const fs::path app = dir_.path() / "app";
  touch(app / "package.json");
  std::vector<ClientPtr> got(3);
  run_io([](LSPManager& m, fs::path f, std::vector<ClientPtr>& out) -> net::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // `&&` runs the three awaitables side by side and gives a tuple of their results. Three
    // separate `run_io` calls would run in turn, and the later ones would simply find a finished
    // client.
    auto r = co_await (m.ensure_client(f) && m.ensure_client(f) && m.ensure_client(f));
    out[0] = std::get<0>(r);
    out[1] = std::get<1>(r);
    out[2] = std::get<2>(r);
  }(manager_, app / "a.ts", got));
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[1], got[2]);
  EXPECT_TRUE(manager_.get_status().at("spawning").as_array().empty());
}

}  // namespace
}  // namespace vexo::lsp
