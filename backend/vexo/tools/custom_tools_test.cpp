// Custom tools in a temporary data folder: the store and its refusals, the definitions offered
// to the model, runs through the real shell with every argument quoted, and time-outs and stops
// that end the whole process group.
#include "vexo/tools/custom_tools.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "vexo/agent/test_processes.h"
#include "vexo/tools/executor.h"
#include "vexo/tools/test_support.h"

namespace vexo::tools {
namespace {

// Installs the custom tools for the length of one test. Tools are made through create_tool and run
// through dispatch_tool, so the tests cross the same validation and name lookup as a call by name.
class CustomToolsTest : public test_support::ToolWorkspaceTest {
 protected:
  CustomToolsTest() { install_custom_tools(); }
  ~CustomToolsTest() override {
    // The hooks sit in objects that outlive the fixture, so they are emptied here; otherwise a
    // later test in the same process would still find custom tools installed.
    catalogue_sources().custom_tools = nullptr;
    dispatch_extensions().is_custom_tool = nullptr;
    dispatch_extensions().custom_tool = nullptr;
  }
  std::string make(json::object args) { return call("create_tool", std::move(args)); }
  std::string run(const std::string& id, json::object args = {}) {
    auto ctx = ToolContext::tunnel();
    return run_io(dispatch_tool(ctx, id, args));
  }
  // Reads the file itself, so a test sees what was stored and not what create_tool answered; a
  // missing or malformed file makes it throw.
  json::object stored(const std::string& id) {
    return json::parse(test_support::read_file(custom_tools_dir() / (id + ".json"))).as_object();
  }
};

TEST_F(CustomToolsTest, TheStoreKeepsOneFilePerToolAndRefusesBadOnes) {
  EXPECT_EQ(call("list_custom_tools", {}), "No custom tools found. Use create_tool to create one.");
  EXPECT_EQ(make({{"tool_id", " echo_it "},
                  {"description", "Écho"},
                  {"command", "echo {msg}"},
                  {"parameters", json::object{{"msg", json::object{{"description", "What to say"}}}}}}),
            R"({"status": "created", "tool_id": "echo_it", "description": "\u00c9cho", "command": "echo {msg}"})");
  // The fields the call left out are written too: a null working directory and the default
  // time-out of 60.
  EXPECT_EQ(test_support::read_file(custom_tools_dir() / "echo_it.json"),
            "{\n  \"tool_id\": \"echo_it\",\n  \"description\": \"Écho\",\n  \"command\": \"echo {msg}\",\n"
            "  \"parameters\": {\n    \"msg\": {\n      \"description\": \"What to say\"\n    }\n  },\n"
            "  \"working_directory\": null,\n  \"timeout\": 60\n}");
  const std::pair<json::object, const char*> refusals[] = {
      {{{"description", "d"}, {"command", "c"}}, "Error: tool_id is required"},
      {{{"tool_id", "Echo"}, {"description", "d"}, {"command", "c"}}, "Error: tool_id must match ^[a-z0-9_-]+$"},
      {{{"tool_id", "../x"}, {"description", "d"}, {"command", "c"}}, "Error: tool_id must match ^[a-z0-9_-]+$"},
      {{{"tool_id", "x"}, {"command", "c"}}, "Error: description is required"},
      {{{"tool_id", "x"}, {"description", "d"}, {"command", "  "}}, "Error: command is required"},
      {{{"tool_id", "read_file"}, {"description", "d"}, {"command", "c"}},
       "Error: 'read_file' conflicts with a built-in tool name"},
      {{{"tool_id", "delete_custom_tool"}, {"description", "d"}, {"command", "c"}},
       "Error: 'delete_custom_tool' conflicts with a built-in tool name"},
      {{{"tool_id", "x"}, {"description", "d"}, {"command", "c"}, {"parameters", json::array{"a"}}},
       "Error: parameters must map each name to a parameter object"},
  };
  for (const auto& [args, want] : refusals) EXPECT_EQ(make(args), want) << json::serialize(args);
  // Three of the refused calls used the id x, so a file of that name would mean that something was
  // written before a check failed.
  EXPECT_FALSE(fs::exists(custom_tools_dir() / "x.json"));

  // Pairs of given and stored seconds: 1000 is cut to the maximum of 300, 7 is kept, and zero, a
  // negative number or null becomes the default of 60.
  const std::pair<json::value, int> timeouts[] = {{1000, 300}, {0, 60}, {-5, 60}, {7, 7}, {nullptr, 60}};
  for (const auto& [given, want] : timeouts) {
    // The same id is created on each pass, so this also relies on create_tool replacing an
    // existing custom tool.
    make({{"tool_id", "t"}, {"description", "d"}, {"command", "true"}, {"timeout", given}});
    EXPECT_EQ(stored("t").at("timeout").as_int64(), want) << json::serialize(given);
  }
  EXPECT_EQ(call("list_custom_tools", {}),
            "[\n  {\n    \"tool_id\": \"echo_it\",\n    \"description\": \"\\u00c9cho\",\n    \"command\": \"echo {msg}\",\n"
            "    \"parameters\": [\n      \"msg\"\n    ]\n  },\n  {\n    \"tool_id\": \"t\",\n    \"description\": \"d\",\n"
            "    \"command\": \"true\",\n    \"parameters\": []\n  }\n]");
  EXPECT_EQ(call("delete_custom_tool", {{"tool_id", "t"}}), R"({"status": "deleted", "tool_id": "t"})");
  EXPECT_EQ(call("delete_custom_tool", {{"tool_id", "t"}}), "Error: custom tool 't' not found");
  // An id that breaks the pattern gets the same answer as one that is absent, although echo_it
  // itself is still stored.
  EXPECT_EQ(call("delete_custom_tool", {{"tool_id", "../echo_it"}}), "Error: custom tool '../echo_it' not found");
  EXPECT_EQ(call("delete_custom_tool", {}), "Error: tool_id is required");
}

TEST_F(CustomToolsTest, StoredToolsAreOfferedAndMalformedFilesSkipped) {
  // `flags` has a default and `dir` has none, so only `dir` is listed as required in the schema
  // below; the default itself is not shown to the model.
  make({{"tool_id", "ls_dir"},
        {"description", "List"},
        {"command", "ls {dir} {flags}"},
        {"parameters", json::object{{"dir", json::object{{"type", "string"}, {"description", "Folder"}}},
                                    {"flags", json::object{{"type", "string"}, {"default", "-a"}}}}}});
  make({{"tool_id", "plain"}, {"description", "d"}, {"command", "true"}});
  // Written straight into the folder, past the checks of create_tool. Only bare.json is
  // acceptable: it has no tool_id to contradict its file name, and its missing description is
  // filled in as "Custom tool: bare".
  const std::pair<const char*, const char*> junk[] = {
      {"broken.json", "{"},
      {"list.json", "[]"},
      {"other.json", R"({"tool_id": "plain", "command": "true"})"},
      {"sneaky.json", R"({"tool_id": "../x", "command": "true"})"},
      {"params.json", R"({"command": "true", "parameters": {"a": 1}})"},
      {"Upper.json", R"({"command": "true"})"},
      {"bare.json", R"({"command": "true"})"},
  };
  for (const auto& [name, text] : junk) test_support::write_file(custom_tools_dir() / name, text);

  const auto defs = run_io(catalogue_sources().custom_tools());
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"bare", "ls_dir", "plain"}));
  EXPECT_EQ(defs[0].description, "Custom tool: bare");
  EXPECT_EQ(json::serialize(defs[1].parameters),
            R"({"type":"object","properties":{"dir":{"type":"string","description":"Folder"},"flags":{"type":"string"}},"required":["dir"]})");
  EXPECT_EQ(json::serialize(defs[2].parameters), R"({"type":"object","properties":{}})");
  for (const char* name : {"sneaky", "other", "params", "broken", "Upper", "../plain", "read_file"}) {
    EXPECT_FALSE(load_custom_tool(name)) << name;
  }
  // A custom tool waits for approval like a command, runs past its own time-out by a margin,
  // and is not one of the tool route's tools.
  EXPECT_TRUE(needs_command_approval("plain"));
  // Its file exists but does not load, so the name does not count as a custom tool.
  EXPECT_FALSE(needs_command_approval("sneaky"));
  // `plain` was made without a time-out, so it has the default 60 seconds plus the executor's
  // margin of 5.
  EXPECT_EQ(executor_timings().timeout_for("plain"), std::chrono::seconds(65));
  EXPECT_EQ(route_handler("plain"), nullptr);
}

TEST_F(CustomToolsTest, ArgumentsAreQuotedAndNeverRunAsCommands) {
  // `extra` falls back to an empty text, which is quoted as '', so echo prints a space after the
  // message. The expected texts have no such space: the end of the output is trimmed.
  make({{"tool_id", "echo_it"},
        {"description", "d"},
        {"command", "echo {msg} {extra}"},
        {"parameters", json::object{{"msg", json::object{}}, {"extra", json::object{{"default", ""}}}}}});
  // Would exist only if the shell had run a touch hidden in an argument.
  const fs::path pwned = dir_.path() / "pwned";
  // The value {extra} must come back as it is, which shows that text put into the command is not
  // searched for placeholders again. Arrays and objects arrive as compact JSON.
  const std::pair<json::value, std::string> values[] = {
      {json::value("a; touch " + pwned.string()), "a; touch " + pwned.string()},
      {json::value("$(touch " + pwned.string() + ") `id` it's"), "$(touch " + pwned.string() + ") `id` it's"},
      {json::value("{extra}"), "{extra}"},
      {json::value(42), "42"},
      {json::value(true), "true"},
      {json::value(json::array{1, "a b"}), R"([1,"a b"])"},
      {json::value(json::object{{"k", "v"}}), R"({"k":"v"})"},
  };
  for (const auto& [value, want] : values) {
    // `ignored` matches no placeholder and must change nothing.
    EXPECT_EQ(run("echo_it", {{"msg", value}, {"ignored", "x"}}), want) << json::serialize(value);
  }
  EXPECT_FALSE(fs::exists(pwned));
  // A null counts as not given, just like the empty call after it.
  EXPECT_EQ(run("echo_it", {{"msg", nullptr}}), "Error: missing required parameters: msg");
  EXPECT_EQ(run("echo_it", {}), "Error: missing required parameters: msg");
  EXPECT_EQ(run("nope"), "Unknown tool: nope");

  // The byte 0xFF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD. In the last row
  // the placeholders have no parameter entry, so they are required; `a` occurs twice but is named
  // once, in order of first use.
  const std::pair<const char*, const char*> cases[] = {
      {"exit 2", "[exit code: 2]"},
      {"echo out; echo bad >&2; exit 3", "out\n\n[exit code: 3]\nstderr: bad"},
      {"true", "(no output)"},
      {"printf '\\377ok'", "\xef\xbf\xbdok"},
      {"echo {a} {b} {a} {7}", "Error: missing required parameters: a, b, 7"},
  };
  for (const auto& [command, want] : cases) {
    // Rewrites one tool on each pass, so the run must read the new file and not an earlier
    // definition.
    make({{"tool_id", "cmd"}, {"description", "d"}, {"command", command}});
    EXPECT_EQ(run("cmd"), want) << command;
  }
  EXPECT_EQ(shell_quoted(""), "''");
  EXPECT_EQ(shell_quoted("a/b-c.d:e,f=g+h%i@j_k"), "a/b-c.d:e,f=g+h%i@j_k");
  // An apostrophe cannot stand inside single quotes: the quote is closed, the apostrophe is given
  // in double quotes, and a new single quote is opened.
  EXPECT_EQ(shell_quoted("it's"), "'it'\"'\"'s'");
}

TEST_F(CustomToolsTest, ATimeOutOrAStopEndsTheWholeGroup) {
  // Sleeps of lengths of this process's own: processes are counted machine-wide, and a run of
  // the suite beside this one sleeps others.
  const std::string pid = std::to_string(::getpid());
  // The process id only lengthens the fraction: with 1234 the first is 30.41011234, still about 30
  // seconds and so far beyond the time-out of 1 second. The digit before it keeps the three apart.
  const std::string slow = "30.4101" + pid, forked = "30.4102" + pid, stopped = "30.4103" + pid;
  // The second command leaves one sleep in the background and waits for another, so ending the
  // shell alone would not be enough.
  const std::pair<std::string, std::string> commands[] = {
      {"slow", "sleep " + slow},
      {"forked", "sleep " + forked + " & sleep " + forked},
  };
  for (const auto& [id, command] : commands) {
    make({{"tool_id", id}, {"description", "d"}, {"command", command}, {"timeout", 1}});
    EXPECT_EQ(run(id), "Error: command timed out after 1s") << command;
  }
  // Counted at once, without polling: the time-out answer must not come before the group is gone.
  EXPECT_EQ(test_support::live_with_argument(slow), 0);
  EXPECT_EQ(test_support::live_with_argument(forked), 0);

  // A call that is given up (the conversation was stopped) takes its children with it.
  make({{"tool_id", "stopped"}, {"description", "d"}, {"command", "sleep " + stopped}});
  run_io([&]() -> net::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ctx = ToolContext::tunnel();
    // Named because the handler takes its arguments by reference and reads them while suspended.
    const json::object none;
    auto started = [&]() -> net::awaitable<void> {
      // Waits until the sleep is seen running; without this the count of zero at the end could
      // hold because no child had started yet.
      co_await test_support::eventually([&] { return test_support::live_with_argument(stopped) > 0; });
    };
    // The sleep lasts about 30 seconds, so started() finishes first and the operator cancels the
    // tool call, which stands in for the stop.
    co_await (handle_execute_custom_tool(ctx, "stopped", none) || started());
  }());
  // Polled, unlike the counts above, because the children may still be ending when the cancelled
  // call returns, and the loop has to run for that to finish.
  EXPECT_TRUE(test_support::run_io_until([&] { return test_support::live_with_argument(stopped) == 0; }));
}

}  // namespace
}  // namespace vexo::tools
