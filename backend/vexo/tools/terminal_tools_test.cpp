// The terminal tools: where a command runs, and the background terminals driven through the
// tools against real shells.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexo/agent/test_processes.h"
#include "vexo/agent/test_support.h"
#include "vexo/coding/node_manager.h"
#include "vexo/terminals/terminals.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/families.h"

namespace vexo::tools {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test_support::run_io;
using test_support::run_io_until;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Matching works on the command's text without regard to case, as the FLASK case shows. An
// ampersand counts only when it ends the command, with trailing blanks and line breaks ignored, so
// the one inside quotes in the echo case does not send it to the background.
TEST(TerminalCommands, RunInTheBackgroundOrWait) {
  const std::pair<const char*, bool> cases[] = {
      {"npm run dev", true},
      {"ls -la", false},
      {"cat observer.log", true},  // "serve" anywhere, also inside a word
      {"sleep 100 &  \n", true},
      {"python3 -m http.server 0", true},
      {"FLASK run", true},
      {"uvicorn app:app", true},
      {"python run.py\necho -m http", false},  // the pieces of a pattern on one line
      {"echo 'a & b'", false},
  };
  for (const auto& [command, background] : cases) {
    EXPECT_EQ(families::runs_in_background(command), background) << command;
  }
}

// The limit applies to the root, /home/me and /var/log here, but not to /usr or to a folder below
// the home. A command that gets the limit is split into words and quoted again, so leading blanks
// go and "it's" comes back as three quoted pieces. A command that needs no limit, or already has a
// -maxdepth, must come back as it was.
TEST(TerminalCommands, BroadFindsGetADepthLimit) {
  const std::pair<const char*, const char*> cases[] = {
      {"find / -name x", "find / -maxdepth 5 -name x"},
      {"find /home/me -name 'a b'", "find /home/me -maxdepth 5 -name 'a b'"},
      {"  find /var/log -name \"it's\"", "find /var/log -maxdepth 5 -name 'it'\"'\"'s'"},
      {"find /", "find / -maxdepth 5"},
      {"find /home/me/src -name x", "find /home/me/src -name x"},
      {"find / -maxdepth 2 -name x", "find / -maxdepth 2 -name x"},
      {"find . -name x", "find . -name x"},
      {"find /usr -name x", "find /usr -name x"},
      {"finder /", "finder /"},
  };
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(families::limit_broad_find(command), expected) << command;
  }
}

// Runs the tools through their handlers on a temporary data folder. Settings, node manager and
// terminal manager are process-wide, so the constructor sets the first two up afresh and the
// destructor shuts the terminals down; otherwise one test's shells and hooks would reach the next.
class TerminalToolsTest : public ::testing::Test {
 protected:
  TerminalToolsTest() : settings_(test_support::install_test_settings(dir_.path() / "data")) {
    std::filesystem::create_directories(settings_.WORKSPACE_DIR);
    coding::reset_node_manager();
  }
  // The body runs before the members are destroyed, so the shutdown finishes while the temporary
  // folder still exists.
  ~TerminalToolsTest() override { run_io(terminals::get_terminal_manager().shutdown()); }

  // Each call gets a new tunnel context, so whatever carries over from one call to the next lives
  // in the managers and not in the context.
  std::string run(const std::string& tool, json::object args) {
    auto ctx = ToolContext::tunnel();
    return run_io(handler_map().at(tool).run(ctx, args));
  }

  // Must stay declared before settings_, whose initializer calls dir_.path(): members are built in
  // declaration order.
  test_support::TempDir dir_;
  config::Settings& settings_;
};

// Follows one terminal through its whole life: start, input, output, listing, stop and restart.
// The steps depend on each other, since the later ones rely on the output, the events and the
// stopped state left by the earlier ones.
TEST_F(TerminalToolsTest, BackgroundTerminalsThroughTheTools) {
  // The closing ampersand makes this a background command. The first echo yields a URL, a port and
  // a high event, the second a critical event named ready, and the read loop keeps the shell alive
  // and answers what is sent to it.
  const std::string answer = run(
      "execute_terminal",
      {{"command",
        "echo 'Listening on http://localhost:8123/'; echo '[VEXO_EVENT:ready:critical] up'; "
        "while read l; do echo \"got $l\"; done &\n"},
       {"name", "web"}});
  auto& manager = terminals::get_terminal_manager();
  ASSERT_EQ(manager.get_all_terminals().size(), 1u);
  const auto t = manager.get_all_terminals()[0];
  // The final ampersand and line break are gone from the stored command, so the loop runs in the
  // shell's foreground, where it can read the terminal's input.
  EXPECT_EQ(t->command,
            "echo 'Listening on http://localhost:8123/'; echo '[VEXO_EVENT:ready:critical] up'; "
            "while read l; do echo \"got $l\"; done");
  EXPECT_EQ(t->sequence_id, "tunnel");
  const std::string id = t->id;
  // The answer shows the first 60 characters of the command followed by dots, while list_terminals
  // below cuts the same command after 50. The marker line counts as an event and still appears in
  // the output.
  EXPECT_EQ(answer, "📟 **Terminal " + id + "** started\n"
                    "   Name: web\n"
                    "   Command: `echo 'Listening on http://localhost:8123/'; echo '[VEXO_EVEN...`\n"
                    "   PID: " + std::to_string(*t->pid) + "\n"
                    "   🌐 URLs: http://localhost:8123/\n"
                    "   🔌 Ports: 8123\n"
                    "\n"
                    "📋 Initial output:\n"
                    "Listening on http://localhost:8123/\n[VEXO_EVENT:ready:critical] up\n"
                    "\n\n"
                    "🔔 Events: 2\n"
                    "   [high] url_detected: URL detected: http://localhost:8123/\n"
                    "   [critical] ready: up\n"
                    "\n"
                    "💡 Use `read_terminal " + id + "` to see output, `list_terminals` to see all terminals");

  // A terminal can be addressed by its name as well as by its id. The line break belongs to the
  // input: without it the shell's read would go on waiting.
  EXPECT_EQ(run("terminal_send", {{"terminal_id", "web"}, {"input", "hello\n"}}),
            "✅ Sent to terminal " + id + ": `hello\n`");
  // Three lines are the two echoes and the loop's reply. Waiting for them keeps the next answers
  // from depending on how fast the shell is.
  ASSERT_TRUE(run_io_until([&] { return t->output_buffer.size() == 3; }, 10s));
  // The id is also found with a small first letter. Asking for one line returns the last one,
  // while the heading still counts all three.
  std::string lower = id;
  lower[0] = 't';
  EXPECT_EQ(run("read_terminal", {{"terminal_id", lower}, {"lines", 1}}),
            "📟 **" + id + "** 🟢 running (web)\n"
            "🌐 URLs: http://localhost:8123/\n"
            "\n"
            "🔔 Recent events (2 total):\n"
            "   [high] url_detected: URL detected: http://localhost:8123/\n"
            "   [critical] ready: up\n"
            "\n"
            "📋 Output (3 lines total):\n"
            "got hello\n");
  EXPECT_EQ(run("list_terminals", {}),
            "📟 **Terminals** (1):\n\n"
            "🟢 **" + id + "** (web) - running\n"
            "   Command: `echo 'Listening on http://localhost:8123/'; echo '...`\n"
            "   PID: " + std::to_string(*t->pid) + "\n"
            "   🌐 URLs: http://localhost:8123/\n"
            "   🔔 [high] url_detected: URL detected: http://localhost:8123/\n"
            "   🔔 [critical] ready: up\n"
            "   Sequence: tunnel\n");

  // Copied before the stop, because the check below looks for live processes in this group after
  // the terminal has ended.
  const int pid = *t->pid;
  EXPECT_EQ(run("stop_process", {{"terminal_id", id}, {"force", true}}), "✅ Terminal " + id + " stopped (forced)");
  EXPECT_TRUE(run_io_until([&] { return test_support::live_in_group(pid) == 0; }, 5s));
  // The stopped terminal is still known, so a second stop reports a failure to stop it and not an
  // unknown id.
  EXPECT_EQ(run("stop_terminal", {{"terminal_id", id}}), "Error: Could not stop terminal " + id);
  EXPECT_EQ(run("terminal_send", {{"terminal_id", id}, {"input", "x"}}),
            "Error: Could not send input to terminal " + id + " (may not be running or not accept input)");
  // A missing input is reported even though the terminal has stopped, so the arguments are checked
  // before the terminal's state.
  EXPECT_EQ(run("terminal_send", {{"terminal_id", id}}), "Error: No input provided");

  // A restart adds a terminal with a new id and the same name, and the stopped one stays in the
  // list. That is why the manager now holds two and the new one is at index 1.
  const std::string again = run("restart_terminal", {{"terminal_id", "web"}});
  ASSERT_EQ(manager.get_all_terminals().size(), 2u);
  const auto t2 = manager.get_all_terminals()[1];
  EXPECT_EQ(again, "✅ Terminal " + id + " restarted as " + t2->id + " (PID: " + std::to_string(*t2->pid) + ")");
  EXPECT_EQ(t2->name, "web");
  EXPECT_THAT(run("list_processes", {{"include_all", true}}),
              HasSubstr("🔴 **" + id + "** (web) - stopped\n"));

  // With no arguments at all, terminal_send names the missing id, so the id is checked before the
  // input. The second call passes an input to every tool so that only the unknown id can be at
  // fault.
  for (const char* tool : {"read_terminal", "terminal_send", "stop_terminal", "restart_terminal"}) {
    EXPECT_EQ(run(tool, {}), "Error: No terminal_id provided") << tool;
    EXPECT_EQ(run(tool, {{"terminal_id", "nope"}, {"input", "x"}}), "Error: Terminal 'nope' not found") << tool;
  }
}

TEST_F(TerminalToolsTest, EmptyListsAndFailedStarts) {
  EXPECT_EQ(run("list_terminals", {}), "No terminals in this sequence.");
  EXPECT_EQ(run("list_terminals", {{"include_all", true}}), "No terminals running.");
  // Created and removed again, so the path lies inside the workspace and fails only because the
  // folder is missing.
  const auto missing = settings_.WORKSPACE_DIR / "gone";
  std::filesystem::create_directories(missing);
  const std::string path = missing.string();
  std::filesystem::remove(missing);
  EXPECT_EQ(run("execute_terminal", {{"command", "npm run dev"}, {"working_directory", path}}),
            "Error executing command: working directory does not exist: " + path);
  // A command that ends at once is answered without the full wait, with what it printed.
  const std::string answer = run("execute_terminal", {{"command", "echo done &"}});
  EXPECT_THAT(answer, HasSubstr("\n\n📋 Initial output:\ndone\n\n\n💡 Use `read_terminal T"));
  EXPECT_THAT(run("read_terminal", {{"terminal_id", terminals::get_terminal_manager().get_all_terminals().back()->id}}),
              HasSubstr(" 🔴 stopped\n\n📋 Output (1 lines total):\ndone\n"));
}

// Commands find the Node.js the manager chose; one naming node, npm or npx when none is found
// has it installed first, and the failure is the answer.
TEST_F(TerminalToolsTest, NodeCommandsRunWithTheChosenNode) {
  namespace fs = std::filesystem;
  auto& node = coding::get_node_manager();
  const fs::path empty = dir_.path() / "empty-path";
  fs::create_directories(empty);
  // The folder is captured by value because the hook is stored in the process-wide manager and can
  // outlive this test's locals.
  node.hooks().environment = [empty] {
    return halvo::process::Environment({"PATH=" + empty.string(), "HALVO_PHONE_BACKEND_TOKEN=secret"});
  };
  // 10ull << 20 is 10 MB, below the 200 MB an install needs, so the attempt ends with the disk
  // space message.
  node.hooks().free_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(10ull << 20); };
  EXPECT_EQ(run("execute_terminal", {{"command", "npx vite"}}),
            "Error: Node.js is required but could not be installed: Insufficient disk space: 10MB free, need 200MB");
  // "nodemon" does not name node: it runs (and is not found).
  EXPECT_THAT(run("execute_terminal", {{"command", "nodemon; echo \"token=$HALVO_PHONE_BACKEND_TOKEN\""}}),
              HasSubstr("token=\n"));

  const fs::path bin = node.managed_dir() / "node-v22.14.0-linux-x64" / "bin";
  test_support::write_file(bin / "node", "#!/bin/sh\necho v22.14.0\n", 0755);
  test_support::write_file(bin / "npm", "#!/bin/sh\n", 0755);
  EXPECT_EQ(run("execute_terminal", {{"command", "node --version"}}), "Output:\nv22.14.0\n");
}

// Restricted mode judges every word of a command as a path, a relative one taken from the folder
// the command runs in: climbing out, a link leading out and the backend's own files are refused.
TEST_F(TerminalToolsTest, RestrictedModeResolvesRelativeWordsFromTheWorkingFolder) {
  namespace fs = std::filesystem;
  // The workspace lies directly in the data folder, so one step up from it is still inside the
  // sandbox, while the database file there is refused by what it is.
  const fs::path ws = settings_.WORKSPACE_DIR;
  fs::create_symlink("/etc", ws / "etc-link");
  std::ofstream(ws / "notes.txt") << "inside\n";
  std::ofstream(settings_.DATA_DIR / "vexo.db-wal") << "tokens";
  const std::string refused = "Error: Command references a path outside the sandbox: ";
  struct Case {
    std::string command, working_directory, outside;  // outside: "" when the command runs
  };
  // The refused word is reported as the shell would see it: 'etc-link'/hostname loses its quotes.
  // The same database file is tried from its own folder and from the workspace, to show that the
  // working folder decides what a relative word means.
  const std::vector<Case> cases = {
      {"cat ../../../../../../../../etc/passwd", "", "../../../../../../../../etc/passwd"},
      {"cat etc-link/passwd", "", "etc-link/passwd"},
      {"cat 'etc-link'/hostname | wc -l", "", "etc-link/hostname"},
      {"cat vexo.db-wal", settings_.DATA_DIR.string(), "vexo.db-wal"},
      {"cat ../vexo.db-wal", ws.string(), "../vexo.db-wal"},
      {"cat notes.txt", "", ""},
      {"echo ../notes-elsewhere", "", ""},  // still inside the data folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    json::object args{{"command", c.command}};
    if (!c.working_directory.empty()) args["working_directory"] = c.working_directory;
    const std::string answer = run("execute_terminal", args);
    if (c.outside.empty()) {
      EXPECT_THAT(answer, Not(StartsWith("Error")));
    } else {
      // The full stop and blank after the word make sure that the whole word was reported and not
      // just its beginning.
      EXPECT_THAT(answer, StartsWith(refused + c.outside + ". "));
    }
  }
  EXPECT_THAT(run("execute_terminal", {{"command", "cat notes.txt"}}), HasSubstr("inside"));
  // Full mode judges nothing.
  settings_.FILESYSTEM_MODE = "full";
  // The link refused above is now followed. Only the absence of an error is checked, because the
  // file's content depends on the machine.
  EXPECT_THAT(run("execute_terminal", {{"command", "cat etc-link/hostname"}}), Not(StartsWith("Error")));
}

}  // namespace
}  // namespace vexo::tools
