// The loop-back tool routes and the terminal tool behind them: sandbox checks, approvals,
// unknown tools, the terminal's answers, and a cancelled command's process group.
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/runtime.h"
#include "vexo/agent/approval.h"
#include "vexo/agent/test_processes.h"
#include "vexo/agent/test_support.h"
#include "vexo/config/child_env.h"
#include "testing/stub_cloud.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/test_support.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/executor.h"
#include "vexo/tools/families.h"
#include "vexo/tools/subprocess_registry.h"

namespace vexo::routers {
namespace {

namespace json = boost::json;
using test_support::call;
using test_support::call_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture that mounts only the tool routes on its own App and calls them in process. Settings and
// the approval manager outlive a test, so the constructor resets state and the destructor unhooks
// what a test installed.
class ToolRoutesTest : public ::testing::Test {
 protected:
  ToolRoutesTest() {
    // The reset comes before WORKSPACE_DIR is read, so workspace_ holds the folder this test runs
    // with and not one left by an earlier test.
    test_support::reset_process_state();
    app_.include(tools_router());
    workspace_ = config::settings().WORKSPACE_DIR;
    std::filesystem::create_directories(workspace_);
  }
  ~ToolRoutesTest() override {
    // The broadcast callback captures this fixture, while the approval manager lives on; left in
    // place, a later request would write into a destroyed asked_.
    get_approval_manager().set_broadcast_callback(nullptr);
    get_approval_manager().set_window_check(nullptr);
  }

  // The `result` of a 200 answer.
  std::string result(const std::string& target, const json::value& body) {
    auto r = call_json(app_, "POST", target, body);
    EXPECT_EQ(r.status, 200) << r.body;
    // EXPECT_EQ does not stop the function, so this return keeps an error body, which may have no
    // `result`, from throwing in at().
    if (r.status != 200) return {};
    return std::string(r.json().at("result").as_string());
  }

  // A window that records each approval request and answers it with `approve`.
  void approve_with(bool approve) {
    auto& m = get_approval_manager();
    // Replaces whatever window check and callback were set before, so a test can switch between
    // approving and rejecting midway. asked_ is not cleared by that.
    m.set_window_check([] { return true; });
    m.set_broadcast_callback([this, approve](const json::object& event) {
      asked_.push_back({std::string(event.at("command").as_string()),
                        json::serialize(event.at("args")),
                        std::string(event.at("sequence_id").as_string())});
      // The decision is given from inside the broadcast itself, so the tool call under test needs
      // no second thread to be answered.
      const std::string id(event.at("approval_id").as_string());
      if (approve) {
        get_approval_manager().approve(id);
      } else {
        get_approval_manager().reject(id);
      }
    });
  }
  // No window connected.
  void no_window() { get_approval_manager().set_window_check([] { return false; }); }

  net::App app_;
  std::filesystem::path workspace_;
  // One row per approval request: [0] the command text, [1] the args as JSON text, [2] the
  // sequence id. The tests index rows by these positions.
  std::vector<std::vector<std::string>> asked_;
};

TEST_F(ToolRoutesTest, RunRefusesBadBodiesUnknownToolsAndOutsidePaths) {
  // Three bodies fail validation: an empty one, one without tool_name, and one whose args is a
  // string instead of an object.
  EXPECT_EQ(call(app_, "POST", "/api/tools/run", "").status, 422);
  EXPECT_EQ(
      call_json(app_, "POST", "/api/tools/run", json::object{{"args", json::object{}}}).status,
      422);
  EXPECT_EQ(call_json(app_, "POST", "/api/tools/run",
                      json::object{{"tool_name", "execute_terminal"}, {"args", "rm -rf /"}})
                .status,
            422);

  auto missing =
      call_json(app_, "POST", "/api/tools/run", json::object{{"tool_name", "mcp_thing"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json().at("detail"), "Tool not available on this machine: mcp_thing");
  {
    // The caller's name cannot start a log line of its own.
    vexo::test_support::LogCapture log;
    // The tool name holds a real newline. The log must show it as a backslash and an n, which
    // keeps `[forged] line` on the same line as the warning.
    call_json(app_, "POST", "/api/tools/run", json::object{{"tool_name", "mcp_x\n[forged] line"}});
    EXPECT_TRUE(
        log.contains("warning: Tunnel tool not available on this machine: mcp_x\\n[forged] line"))
        << ::testing::PrintToString(log.lines());
  }

  // The command would create this file, so its absence shows that the refusal came before the
  // command ran, which the 403 alone would not prove.
  const auto marker = workspace_ / "ran";
  // Takes the argument names from the tools layer's own list, so a name added there is tested here
  // too. The command itself stays inside the workspace; only the extra argument points outside.
  for (const char* name : tools::kPathArguments) {
    json::object args{{"command", "touch " + marker.string()}, {name, "/etc/x"}};
    auto r = call_json(app_, "POST", "/api/tools/run",
                       json::object{{"tool_name", "execute_terminal"}, {"args", args}});
    EXPECT_EQ(r.status, 403) << name;
    EXPECT_TRUE(r.json().at("detail").is_string()) << name;
    EXPECT_FALSE(std::filesystem::exists(marker)) << name;
  }
  // Empty and non-text values are not paths to check.
  auto ok = call_json(
      app_, "POST", "/api/tools/run",
      json::object{
          {"tool_name", "execute_terminal"},
          {"args", json::object{{"command", "echo hi"}, {"path", ""}, {"destination", 5}}}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json().at("result"), "Output:\nhi\n");
}

TEST_F(ToolRoutesTest, ApprovalSettingsGateTheTools) {
  const json::object run{{"tool_name", "execute_terminal"},
                         {"args", json::object{{"command", "echo hi"}}}};
  const json::object terminal{{"command", "echo hi"}};

  // Both settings off (the defaults): no approval.
  approve_with(false);
  // The callback in place rejects, so a request for approval would show up both as a refusal text
  // and as a row in asked_.
  EXPECT_EQ(result("/api/tools/run", run), "Output:\nhi\n");
  EXPECT_EQ(result("/api/tools/terminal", terminal), "Output:\nhi\n");
  EXPECT_TRUE(asked_.empty());

  // Terminal approval on, refused; without an approval manager it is refused too.
  config::settings().TERMINAL_REQUIRE_APPROVAL = true;
  // A refusal is still a 200 answer: result() expects that status, and the refusal text takes the
  // place of the command's output.
  EXPECT_EQ(result("/api/tools/run", run), "⛔ Command not executed: Rejected by user");
  EXPECT_EQ(result("/api/tools/terminal", terminal), "⛔ Command not executed: Rejected by user");
  // One row from each route, in call order, so asked_[0] belongs to /run. Here the command shown
  // to the user is the bare shell text.
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_EQ(asked_[0][0], "echo hi");
  EXPECT_EQ(asked_[0][2], "tunnel");
  // Only the window check changes and the rejecting callback stays set, so the different message
  // shows that the absent window decided the outcome.
  no_window();
  EXPECT_EQ(result("/api/tools/terminal", terminal),
            "⛔ Command not executed: No UI connected to approve the command. Connect the app and "
            "retry.");
  approve_with(true);
  EXPECT_EQ(result("/api/tools/run", run), "Output:\nhi\n");

  // Tunnel approval on: execute_terminal is not a safe tool.
  config::settings().TERMINAL_REQUIRE_APPROVAL = false;
  config::settings().TUNNEL_REQUIRE_APPROVAL = true;
  // Drops the rows of the terminal approvals above, so the count of one below covers the tunnel
  // approval alone.
  asked_.clear();
  approve_with(false);
  EXPECT_EQ(result("/api/tools/run", run), "⛔ Tool not executed: Rejected by user");
  ASSERT_EQ(asked_.size(), 1u);
  // The tunnel approval shows the whole call, tool name plus JSON arguments, where the terminal
  // approval showed just the shell command.
  EXPECT_EQ(asked_[0][0], R"(execute_terminal({"command":"echo hi"}))");
  // Both sides are parsed before the comparison, so the order of keys in the serialized text does
  // not matter.
  EXPECT_EQ(
      json::parse(asked_[0][1]),
      json::parse(
          R"({"tool_name":"execute_terminal","args":{"command":"echo hi"},"origin":"tunnel"})"));
  // The terminal route asks only for the terminal approval.
  EXPECT_EQ(result("/api/tools/terminal", terminal), "Output:\nhi\n");
}

TEST_F(ToolRoutesTest, TerminalAnswers) {
  // Set so that the `:-none` case below can show that a command does not see it: the shell falls
  // back to `none` when the variable is unset or empty.
  config::set_child_variable("HALVO_PHONE_BACKEND_TOKEN", "launch-secret");
  struct Case {
    json::object body;
    std::string expected;
  };
  // Lies inside the workspace, so it passes the sandbox check and fails later, when the command is
  // started in a folder that does not exist.
  const std::string missing_dir = (workspace_ / "no-such-folder").string();
  // Full texts, so spacing counts: stdout `out\n` plus one more newline gives the blank line
  // before `Stderr:`, and the exit code shows for 3 but not for the successful commands. The
  // shell's printf turns \377 into byte 0xFF, which is not valid UTF-8 and comes back as U+FFFD,
  // the bytes EF BF BD. The literal is split before `b` because b is a hex digit and would be read
  // as part of the \xBD escape.
  const Case cases[] = {
      {{{"command", "echo out; echo err >&2; exit 3"}},
       "Output:\nout\n\nStderr:\nerr\n\n[exit code: 3]"},
      {{{"command", "true"}}, "Command executed successfully (no output)"},
      {{{"command", ""}}, "Error: No command provided"},
      {{{"command", "pwd"}}, "Output:\n" + workspace_.string() + "\n"},
      {{{"command", "pwd"}, {"working_directory", nullptr}},
       "Output:\n" + workspace_.string() + "\n"},
      {{{"command", "printf 'a\\377b'"}},
       "Output:\na\xEF\xBF\xBD"
       "b"},
      {{{"command", "echo ${HALVO_PHONE_BACKEND_TOKEN:-none}"}}, "Output:\nnone\n"},
      {{{"command", "sleep 5"}, {"timeout", 1}}, "Command timed out after 1 seconds"},
      {{{"command", "cat /etc/hostname"}},
       "Error: Command references a path outside the sandbox: /etc/hostname. Switch to full access "
       "mode in Settings > Security, or add the directory to your allowed list."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result("/api/tools/terminal", c.body), c.expected) << json::serialize(c.body);
  }
  // A working folder outside the sandbox is refused as /run refuses it.
  auto outside = call_json(app_, "POST", "/api/tools/terminal",
                           json::object{{"command", "pwd"}, {"working_directory", "/etc"}});
  // A folder outside the sandbox is an HTTP 403, while a missing folder inside it is a 200 whose
  // result holds the error text.
  EXPECT_EQ(outside.status, 403);
  EXPECT_THAT(std::string(outside.json().at("detail").as_string()), StartsWith("Access denied: '/etc'"));
  EXPECT_THAT(result("/api/tools/terminal",
                     json::object{{"command", "pwd"}, {"working_directory", missing_dir}}),
              StartsWith("Error executing command: "));
  // A timeout of the wrong type and a missing command fail validation with 422. An empty command,
  // in the table above, passes validation and gets an error text with 200.
  EXPECT_EQ(call_json(app_, "POST", "/api/tools/terminal",
                      json::object{{"command", "x"}, {"timeout", "soon"}})
                .status,
            422);
  EXPECT_EQ(call_json(app_, "POST", "/api/tools/terminal", json::object{}).status, 422);
  // The variable is process-wide, so it is taken out again for later tests; a failed EXPECT above
  // does not skip this line.
  config::unset_child_variable("HALVO_PHONE_BACKEND_TOKEN");
}

// Negative counts and counts too large must be refused on both routes. 9223372036854775808 is
// 2^63, one more than a signed 64-bit integer holds, and 18446744073709551615 is 2^64-1, the
// largest unsigned one, which would turn into -1 if it were cast to signed.
TEST_F(ToolRoutesTest, CountsOutsideTheirRangeAre422) {
  struct Case {
    std::string target;
    std::string body;
    std::string field;
  } cases[] = {
      {"/api/tools/terminal", R"({"command":"true","timeout":-1})", "timeout"},
      {"/api/tools/terminal", R"({"command":"true","timeout":9223372036854775808})", "timeout"},
      {"/api/tools/complete", R"({"prompt":"p","max_tokens":-5})", "max_tokens"},
      {"/api/tools/complete", R"({"prompt":"p","max_tokens":18446744073709551615})",
       "max_tokens"},
  };
  for (const auto& c : cases) {
    auto r = call(app_, "POST", c.target, c.body);
    // Fatal, since the next line indexes into `detail` as an array and would throw on a body of
    // another shape.
    ASSERT_EQ(r.status, 422) << c.body << " " << r.body;
    // Validation errors carry a list of entries with a `loc` path, unlike the plain string
    // `detail` of the 403 and 404 answers.
    EXPECT_EQ(r.json().at("detail").at(0).at("loc"), json::array({"body", c.field})) << c.body;
  }
}

// A loop-back port that nothing listens on: bound once, then closed.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialized, so the port is 0 and the kernel picks a free one at bind; getsockname then
  // reads back which port that was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(ToolRoutesTest, CompletionAnswers502WhenTheGatewayCannotBeReached) {
  llm::StubCloud cloud;
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port()) + "/openai-proxy/org";
  // The lambda holds its own copy of the address. The stub makes it the gateway's base URL, so the
  // completion attempts a real connection that is refused.
  cloud.script.orbek_base_url = [base] { return std::optional<std::string>(base); };
  auto r = call_json(app_, "POST", "/api/tools/complete", json::object{{"prompt", "hi"}});
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_THAT(std::string(r.json().at("detail").as_string()), StartsWith("Proxy error: "));
}

TEST_F(ToolRoutesTest, RunEndsAToolAtTheExecutorsTimeOut) {
  // The timings are shared by the whole process, so they are copied here and put back at the end;
  // otherwise later tests would keep the 50 ms entry.
  const tools::ExecutorTimings saved = tools::executor_timings();
  tools::executor_timings().per_tool["slow_tool"] = std::chrono::milliseconds(50);
  bool ended = false;
  tools::handler_map_for_tests()["slow_tool"] = tools::HandlerEntry{
      [&ended](tools::ToolContext&, const json::object&) -> net::awaitable<std::string> {
        // The destructor runs when the coroutine's frame is unwound or destroyed, so `ended` turns
        // true even though the handler does not get past its sleep.
        struct Ended {
          bool& flag;
          ~Ended() { flag = true; }
        } guard{ended};
        // Far longer than the 50 ms limit, so the test can finish quickly only if the executor
        // ends the handler.
        co_await net::sleep_for(std::chrono::hours(1));
        co_return "never";
      }};
  // The message counts whole seconds, and 50 ms comes to 0 of them.
  EXPECT_EQ(result("/api/tools/run", json::object{{"tool_name", "slow_tool"}}),
            "Tool 'slow_tool' timed out after 0s");
  EXPECT_TRUE(ended) << "the handler was ended, not left running";
  // The handler captures the local `ended` by reference, so it must not stay in the shared map
  // after this test returns.
  tools::handler_map_for_tests().erase("slow_tool");
  tools::executor_timings() = saved;
}

TEST_F(ToolRoutesTest, LongOutputIsCut) {
  // `yes` prints `x` lines, tr removes the newlines and head stops at 60000 bytes, which gives one
  // unbroken run of 60000 x.
  const std::string text = result("/api/tools/terminal",
                                  json::object{{"command", "yes x | tr -d '\\n' | head -c 60000"}});
  // The first 50000 characters are kept and the other 10000 give way to the notice. The match
  // stops at the notice's opening words, leaving the rest of its wording free.
  EXPECT_THAT(text, StartsWith("Output:\n" + std::string(50'000, 'x') + "\n\n[Output truncated"));
}

TEST_F(ToolRoutesTest, ProfileDescribesTheMachine) {
  auto r = call(app_, "GET", "/api/tools/profile");
  ASSERT_EQ(r.status, 200);
  auto p = r.json().as_object();
  EXPECT_EQ(p.at("platform"), "Linux");
  // Exactly what the registry runs here (catalogue_test holds the list itself).
  json::array here;
  // JSON arrays compare element by element, so the profile must list the names in the same order
  // as route_tool_names().
  for (const auto& name : tools::route_tool_names()) here.emplace_back(name);
  EXPECT_EQ(p.at("available_tools"), json::value(here));
  // Without this floor, two empty lists would pass the comparison above.
  EXPECT_TRUE(here.size() > 40u);
  EXPECT_EQ(p.at("workspace_dir"), json::value(workspace_.string()));
  // These values depend on the machine running the test, so only their presence and type are
  // checked.
  for (const char* key :
       {"hostname", "platform_version", "architecture", "runtime_version", "browser"}) {
    EXPECT_TRUE(p.at(key).is_string()) << key;
  }
}

TEST_F(ToolRoutesTest, CancelledCommandEndsItsProcessGroupAndIsForgotten) {
  // The handler is called directly on a local io_context instead of through the route, so the test
  // controls when it advances and can cancel it through a slot.
  boost::asio::io_context io;
  boost::asio::cancellation_signal stop;
  bool ended = false;
  auto ctx = tools::ToolContext::tunnel();
  // The second command makes the shell run sleep as a child and wait for it, so the group holds a
  // process besides the shell.
  const json::object args{{"command", "sleep 30; echo never"}};
  boost::asio::co_spawn(
      io, tools::families::handle_execute_terminal(ctx, args),
      boost::asio::bind_cancellation_slot(
          stop.slot(), [&ended](std::exception_ptr, std::string) { ended = true; }));
  // Run until the shell is tracked under the tunnel's conversation.
  int pid = 0;
  // Up to 500 turns of 10 ms, about 5 seconds, for the shell to start; the loop ends as soon as a
  // pid is found.
  for (int i = 0; i < 500 && pid == 0; ++i) {
    io.run_for(std::chrono::milliseconds(10));
    for (const auto& p : tools::tracked()) {
      if (p.sequence_id == "tunnel" && p.tool_name == "execute_terminal") pid = p.pid;
    }
  }
  // Fatal, because the checks that follow need a real process group to look at.
  ASSERT_NE(pid, 0);
  EXPECT_THAT(tools::tracked().front().cmd, HasSubstr("sleep 30"));
  // Emitting only requests the cancellation; the coroutine finishes while io is run in the loop
  // below.
  stop.emit(boost::asio::cancellation_type::terminal);
  for (int i = 0; i < 500 && !ended; ++i) io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended);
  // The registry entry is gone as soon as the handler ends, even if processes of the group still
  // need a moment to exit.
  EXPECT_TRUE(tools::tracked().empty());
  // The group is ended in the background (asked, then killed) and the shell reaped: the shell
  // and its sleep are gone.
  EXPECT_TRUE(vexo::test_support::run_io_until([&] { return vexo::test_support::live_in_group(pid) == 0; }));
}

}  // namespace
}  // namespace vexo::routers
