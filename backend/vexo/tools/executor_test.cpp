// The executor: argument repair, display blocks, shaping and spilling, the terminal error
// count, approvals, time-outs and stops, question forms, batches and the skill marker.
#include "vexo/tools/executor.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "vexo/agent/approval.h"
#include "vexo/agent/hooks.h"
#include "vexo/agent/test_support.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/utf8_text.h"

namespace vexo::tools {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using llm::ToolOutput;
using test_support::run_io;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects what one executor call handed to its sink, in order of arrival, so that a test can
// check the number of pieces as well as their joined text.
struct CallRun {
  std::vector<ToolOutput> pieces;
  // What the chat shows, and what the model gets (the last result given).
  std::string display() const {
    std::string d;
    for (const auto& p : pieces) d += p.display;
    return d;
  }
  std::string result() const {
    std::string r;
    for (const auto& p : pieces) {
      // A later result replaces an earlier one. When no piece carries a result the answer is an
      // empty string, which looks the same as a tool that returned nothing.
      if (p.result) r = *p.result;
    }
    return r;
  }
};

class ExecutorTest : public ::testing::Test {
 protected:
  // The timings and services are process-wide, so they are copied here before a test changes them
  // and put back in the destructor.
  ExecutorTest() : saved_timings_(executor_timings()), saved_services_(executor_services()) {
    test_support::install_test_settings(dir_.path() / "data");
    get_hook_registry().clear();
    ctx_.sequence_id = "seq-1";
  }
  ~ExecutorTest() override {
    executor_timings() = saved_timings_;
    executor_services() = saved_services_;
    for (const auto& n : replaced_) handler_map_for_tests()[n] = saved_handlers_[n];
    // Callbacks and hooks set by a test capture its local variables by reference, so they are
    // dropped here before another test could trigger them.
    auto& m = get_approval_manager();
    m.set_broadcast_callback(nullptr);
    m.set_window_check(nullptr);
    get_hook_registry().clear();
  }

  // Puts `text`-returning handler under `name` for this test.
  void handler(const std::string& name, ToolHandler h) {
    auto& map = handler_map_for_tests();
    // Only the first replacement saves the original. A test that calls returns("t", ...) several
    // times would otherwise save its own earlier handler and restore that one at the end.
    if (!replaced_.contains(name)) {
      saved_handlers_[name] = map[name];
      replaced_.insert(name);
    }
    map[name] = HandlerEntry{std::move(h)};
  }
  void returns(const std::string& name, std::string text) {
    // The text is captured by value because the handler runs long after this function has
    // returned. The closure itself stays in the handler map, where the running coroutine reads it.
    handler(name, [text](ToolContext&, const json::object&) -> net::awaitable<std::string> {
      co_return text;
    });
  }

  // Each call builds a new executor on the same ctx_, so the error count, the snapshot hash and
  // the stop flag carry over from one call to the next within a test. The sink writes to a local
  // by reference, so the executor has to finish inside run_io.
  CallRun call(const std::string& name, const std::string& args, const std::string& id = "call-1") {
    CallRun run;
    auto exec = create_tool_executor(ctx_);
    llm::ToolOutputSink sink = [&run](ToolOutput o) -> net::awaitable<void> {
      run.pieces.push_back(std::move(o));
      co_return;
    };
    run_io(exec(name, args, id, sink));
    return run;
  }

  // Declared first and therefore destroyed last, so the settings' data folder outlasts the other
  // members.
  test_support::TempDir dir_;
  AgentContext ctx_;
  ExecutorTimings saved_timings_;
  ExecutorServices saved_services_;
  std::set<std::string> replaced_;
  std::map<std::string, HandlerEntry> saved_handlers_;
};

TEST_F(ExecutorTest, UnknownToolsAndMalformedArguments) {
  auto unknown = call("foo_bar", "{}");
  EXPECT_EQ(unknown.display(),
            "\n\xF0\x9F\x94\xA7 **foo_bar**\n```json\n{}\n```\n"
            "\n\xF0\x9F\x93\x8B **foo_bar**\n```\nUnknown tool: foo_bar\n```\n");
  EXPECT_EQ(unknown.result(), "Unknown tool: foo_bar");

  auto bad = call("x", "not json");
  // One piece means that no call block was shown: parsing comes before the announcement. It also
  // comes before the tool lookup, since "x" has no handler and the answer is still about its
  // arguments. The chat gets a short error, the model its raw input.
  ASSERT_EQ(bad.pieces.size(), 1u);
  EXPECT_EQ(bad.display(), "\n\xF0\x9F\x93\x8B **x**\n```\nError: Malformed arguments\n```\n\n");
  EXPECT_EQ(bad.result(),
            "Error: Could not parse arguments for x. Raw input: \"not json\". Please retry with "
            "valid, complete JSON.");

  // Cut-off JSON is repaired; an empty text is an empty map.
  returns("echo_args", "ok");
  // Only the closing brace is missing from this text, and adding it is enough for the handler to
  // run.
  EXPECT_EQ(call("echo_args", R"({"q": "a.txt")").result(), "ok");
  EXPECT_EQ(call("echo_args", "").result(), "ok");
}

TEST_F(ExecutorTest, TheCallBlockShowsCutDownArgumentsInAscii) {
  returns("echo_args", "ok");
  const std::string long_text(150, 'a');
  // Each argument exercises one rule of the display copy: 150 characters keep their first 100,
  // four items keep two and a "+2 more" note, and backticks turn into single quotes so that they
  // can't close the json fence. Counting the arguments as level 0, the object under "d" is at
  // level 5 and becomes "...".
  auto r = call("echo_args", json::serialize(json::object{
                                 {"text", long_text},
                                 {"fence", "a```b"},
                                 {"items", json::array{1, 2, 3, 4}},
                                 {"name", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
                                 {"deep", json::parse(R"({"a":{"b":{"c":{"d":{"e":1}}}}})")}}));
  EXPECT_THAT(r.display(), HasSubstr("\"text\": \"" + std::string(100, 'a') + "... (150 chars)\""));
  EXPECT_THAT(r.display(), HasSubstr("\"fence\": \"a'''b\""));
  EXPECT_THAT(r.display(), HasSubstr("    1,\n    2,\n    \"... +2 more\"\n"));
  EXPECT_THAT(r.display(), HasSubstr("\"name\": \"caf\\u00e9 \\ud83d\\ude00\""));
  EXPECT_THAT(r.display(), HasSubstr("\"d\": \"...\""));
}

TEST_F(ExecutorTest, ResultsAreCutForTheChatAndCompactedOrSpilledForTheModel) {
  // 2000 characters pass whole; 2001 are cut in the chat only (multi-byte characters count once).
  const std::string e = "\xC3\xA9";
  std::string exact;
  // Each character takes two bytes, so this text has 4000 bytes but 2000 characters. A limit
  // counted in bytes would cut it and fail the next checks.
  for (int i = 0; i < 2000; ++i) exact += e;
  returns("t", exact);
  auto whole = call("t", "{}");
  EXPECT_THAT(whole.display(), EndsWith(exact + "\n```\n"));
  EXPECT_EQ(whole.result(), exact);
  returns("t", exact + "x");
  auto cut = call("t", "{}");
  EXPECT_THAT(cut.display(), EndsWith(exact + "\n... [truncated, 2001 chars total]\n```\n"));
  // The model still gets the whole text, because 2001 characters are far below its own limit of
  // 8000.
  EXPECT_EQ(cut.result(), exact + "x");

  // 50 000 characters are compacted, 50 001 spilled; so is a short text with 2001 line feeds.
  returns("t", std::string(50'000, 'a'));
  EXPECT_THAT(call("t", "{}").result(), EndsWith("\n\n[... truncated, 50000 chars total]"));
  // The second text is short in characters and passes only the line limit, which shows that either
  // limit alone is enough to spill.
  for (const std::string& big : {std::string(50'001, 'b'), std::string(2001, '\n')}) {
    returns("t", big);
    auto spilled = call("t", "{}");
    const std::string model = spilled.result();
    ASSERT_THAT(model, StartsWith("Output too large ("));
    // The 10 is the length of "saved to: ", so the path runs from there to the blank line before
    // the preview.
    const auto at = model.find("saved to: ") + 10;
    const std::string path = model.substr(at, model.find("\n\nPreview:") - at);
    EXPECT_THAT(path, StartsWith((config::settings().TOOL_OUTPUT_DIR / "t_").string()));
    // Binary mode keeps line feeds untranslated, so the comparison proves that the file holds the
    // full result byte for byte.
    std::ifstream in(path, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, big);
    EXPECT_THAT(model, EndsWith("...\n\nUse `read_file` or `grep` to explore the full output."));
    EXPECT_THAT(spilled.display(), HasSubstr(" chars total, saved to " + path + "]\n```\n"));
  }
  // The handler still returns the last text of the loop. Its 2001 line feeds count as 2002 lines,
  // because the empty piece after the last feed is a line too.
  EXPECT_THAT(call("t", "{}").result(), StartsWith("Output too large (2002 lines, 2001 chars)"));

  // Backticks never close the result block.
  returns("t", "```code```");
  EXPECT_THAT(call("t", "{}").display(), HasSubstr("\\`\\`\\`code\\`\\`\\`"));
}

TEST_F(ExecutorTest, SmartCompactByTool) {
  const std::string r9000(9000, 'r');
  const std::string compact = smart_compact("read_file", r9000);
  // The head gets two thirds of 8000, which is 5333, and the tail gets the remaining 2667 less 60
  // kept for the note, which is 2607. That omits 9000 - 5333 - 2607 = 1060 characters, and with
  // the 32-character note the text has 7972, within the limit.
  EXPECT_EQ(compact, std::string(5333, 'r') + "\n\n[... 1060 chars omitted ...]\n\n" + std::string(2607, 'r'));
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "file" + std::to_string(i) + ".txt:1: hit\n";
  const std::string g = smart_compact("grep", lines);
  // The input has 18890 characters, and the closing note with the number of dropped results has to
  // fit in the 8000 as well.
  EXPECT_LE(utf8::length(g), 8000u);
  EXPECT_THAT(g, ::testing::MatchesRegex("(.|\n)*\n\\[\\.\\.\\. [0-9]+ more results\\]"));
  // Terminal output loses its beginning instead: of 8003 characters, 63 go and the last 7940 stay,
  // so the end of the output survives.
  EXPECT_THAT(smart_compact("execute_terminal", std::string(8000, 'a') + "END"),
              StartsWith("[... 63 chars of earlier output omitted ...]\n\n"));
  EXPECT_EQ(smart_compact("other", "short"), "short");
}

TEST_F(ExecutorTest, AudioResultsAreShownWholeAndReplacedForTheModel) {
  // The literal is split before "AUDIO" because A is a hex digit and would otherwise be read as
  // part of the \x8A escape. The 70 000 characters exceed both the chat limit and the spill limit,
  // yet the marker must be neither cut nor written to a file.
  const std::string marker = "\xF0\x9F\x94\x8A" "AUDIO:" + std::string(70'000, 'Q') + ":1200:ab-12\xF0\x9F\x94\x8A";
  returns("loud_speaking", "Said. " + marker);
  auto r = call("loud_speaking", "{}");
  EXPECT_THAT(r.display(), HasSubstr(marker));
  EXPECT_THAT(r.result(), StartsWith("Said. \xF0\x9F\x94\x8A[Audio g\xC3\xA9n\xC3\xA9r\xC3\xA9 et jou\xC3\xA9]\xF0\x9F\x94\x8A\n\n[RAPPEL: "));
}

TEST_F(ExecutorTest, FailedTerminalCommandsAreCountedAndTheNudgeResetsThem) {
  executor_services().search_skills = [](std::string, int) -> net::awaitable<json::array> {
    co_return json::array{json::object{{"skill_id", "fix-npm"}, {"title", "Fix npm"}}};
  };
  // The exit code line is what marks this output as failed. The failure raises the count to 1 and
  // appends the matching skill to the model's text.
  returns("execute_terminal", "Stderr:\nboom\n[exit code: 1]");
  EXPECT_THAT(call("execute_terminal", R"({"command":"x"})").result(),
              EndsWith("\n- \xF0\x9F\x93\x98 **Fix npm** (skill_id: fix-npm)"));
  returns("execute_terminal", "Output:\nok\n");
  EXPECT_EQ(call("execute_terminal", R"({"command":"x"})").result(), "Output:\nok\n");
  EXPECT_EQ(ctx_.terminal_error_count, 1);  // a success after one failure adds nothing
  // The success in between did not reset the count, so this failure makes it 2 and the next
  // success brings the nudge, which sets it back to 0.
  returns("execute_terminal", "[exit code: 2]");
  call("execute_terminal", R"({"command":"x"})");
  returns("execute_terminal", "Output:\nfixed\n");
  EXPECT_THAT(call("execute_terminal", R"({"command":"x"})").result(),
              HasSubstr("apr\xC3\xA8s 2 erreurs"));
  EXPECT_EQ(ctx_.terminal_error_count, 0);
}

TEST_F(ExecutorTest, ApprovalGatesCommandsWhenTheSettingIsOn) {
  config::settings().TERMINAL_REQUIRE_APPROVAL = true;
  int ran = 0;
  handler("execute_terminal", [&ran](ToolContext&, const json::object&) -> net::awaitable<std::string> {
    ++ran;
    co_return "Output:\nhi\n";
  });
  int snapshots = 0;
  // Stands in for the shell analysis: "rm -rf build" asks for a snapshot, "echo hi" does not.
  executor_services().modifies_files = [](const std::string& c) { return c.starts_with("rm"); };
  executor_services().take_snapshot = [&snapshots]() -> net::awaitable<std::optional<std::string>> {
    ++snapshots;
    co_return std::string("tree-1");
  };
  auto& m = get_approval_manager();
  std::vector<json::object> sent;
  bool windows = false;
  m.set_window_check([&] { return windows; });
  m.set_broadcast_callback([&](const json::object& e) {
    sent.push_back(e);
    // The approval arrives from inside the broadcast, so the request must already be registered
    // under its id when the event goes out.
    m.approve(std::string(e.at("approval_id").as_string()));
  });

  // No window: refused at once, nothing sent, the snapshot still taken.
  auto refused = call("execute_terminal", R"({"command":"rm -rf build"})");
  EXPECT_EQ(refused.result(),
            "\xE2\x9B\x94 Command not executed: No UI connected to approve the command. Connect the "
            "app and retry.");
  EXPECT_THAT(refused.display(), HasSubstr("\n\xE2\x8F\xB3 **Awaiting approval** (ID: `"));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(ran, 0);
  // The snapshot comes before the approval step, so even a refused command has taken one and left
  // its hash in the context.
  EXPECT_EQ(snapshots, 1);
  EXPECT_EQ(ctx_.last_snapshot_hash, "tree-1");

  // A window approves: the command runs.
  windows = true;
  auto ok = call("execute_terminal", R"({"command":"echo hi"})");
  EXPECT_EQ(ok.result(), "Output:\nhi\n");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("command"), "echo hi");
  EXPECT_EQ(sent[0].at("sequence_id"), "seq-1");
  EXPECT_THAT(std::string(sent[0].at("approval_id").as_string()), ::testing::MatchesRegex("[0-9a-f]{8}"));
  EXPECT_THAT(ok.display(), HasSubstr(std::string(sent[0].at("approval_id").as_string())));

  // The other command tools are gated too.
  returns("run_smart_script", "done");
  call("run_smart_script", R"J({"script":"print(1)"})J");
  ASSERT_EQ(sent.size(), 2u);
  // A tool without a plain command is shown for approval as its name followed by its arguments.
  EXPECT_THAT(std::string(sent[1].at("command").as_string()), StartsWith("run_smart_script({"));

  // A time-out.
  m.set_broadcast_callback([](const json::object&) {});
  // A window is still connected but this callback no longer approves, so the wait runs its full 20
  // ms and the command is refused.
  m.timeout = 20ms;
  EXPECT_EQ(call("execute_terminal", R"({"command":"ls"})").result(),
            "\xE2\x9B\x94 Command not executed: Approval timeout - command not executed");
  // The fixture does not restore the manager's timeout, so the test has to put it back itself.
  m.timeout = 60s;
}

TEST_F(ExecutorTest, TimeOutsStopsAndFailures) {
  handler("slow", [](ToolContext&, const json::object&) -> net::awaitable<std::string> {
    co_await net::sleep_for(10s);
    co_return "late";
  });
  executor_timings().default_timeout = 20ms;
  std::vector<json::object> after;
  get_hook_registry().register_hook(HookEvent::TOOL_AFTER, "t",
                                    [&](const HookPayload& p) -> net::awaitable<void> {
                                      after.push_back(p.data);
                                      co_return;
                                    });
  // The message counts whole seconds, so 20 ms reads as "0s".
  EXPECT_EQ(call("slow", "{}").result(), "Tool 'slow' timed out after 0s");
  // The hook may still be pending when the call returns, so the test keeps the loop running until
  // the payload has arrived.
  EXPECT_TRUE(test_support::run_io_until([&] { return !after.empty(); }));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].at("error"), "timeout");
  EXPECT_EQ(after[0].at("success"), false);

  // A stop during the call ends it as cancelled, without hook.
  executor_timings().default_timeout = 10s;
  after.clear();
  handler("stoppable", [this](ToolContext&, const json::object&) -> net::awaitable<std::string> {
    // The flag is raised from inside the running handler, so the stop has to win the race against
    // both the sleep and the 10 s limit.
    ctx_.cancelled.set();
    co_await net::sleep_for(10s);
    co_return "late";
  });
  EXPECT_EQ(call("stoppable", "{}").result(), "Tool stoppable was cancelled by user.");
  // All calls share ctx_, so a flag left set would cancel the ones below as well.
  ctx_.cancelled.clear();

  handler("broken", [](ToolContext&, const json::object&) -> net::awaitable<std::string> {
    throw std::runtime_error("disk full");
    // Never reached, but without a co_return the lambda would be an ordinary function and throw
    // when called instead of when awaited.
    co_return "";
  });
  EXPECT_EQ(call("broken", "{}").result(), "Error: disk full");
  EXPECT_EQ(call("broken", "[1,2]").result(), "Error: arguments must be a JSON object");
  EXPECT_TRUE(test_support::run_io_until([&] { return after.size() >= 2; }));
  // Two payloads since the clear: the thrown error and the arguments that were valid JSON but no
  // object. The stopped call added none.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].at("error"), "disk full");
  EXPECT_FALSE(after[0].contains("duration_ms"));
}

TEST_F(ExecutorTest, AProfileRefusesToolsItExcludes) {
  returns("read_file", "content");
  // The profile lists only write_file, so read_file is refused although a handler is registered
  // for it.
  ctx_.profile = AgentProfile{"p", "P", json::object{{"tools", json::array{"write_file"}}}};
  EXPECT_EQ(call("read_file", R"({"path":"a"})").result(),
            "Error: Tool 'read_file' is not allowed for this agent profile");
}

TEST_F(ExecutorTest, QuestionFormsWaitForTheAnswer) {
  auto& forms = get_user_input_manager();
  // An answer that came first completes the form at once; the block shows it unescaped.
  forms.submit("form-1", "{\"q1\":\"```yes```\"}");
  auto r = call("ask_user_input", R"({"questions":[{"id":"q1","question":"Sure?"}]})", "form-1");
  EXPECT_THAT(r.display(), HasSubstr("\"__request_id\": \"form-1\""));
  // Unlike ordinary results, the answer keeps its backticks here as well.
  EXPECT_THAT(r.display(), EndsWith("```\n{\"q1\":\"```yes```\"}\n```\n"));
  EXPECT_EQ(r.result(), "{\"q1\":\"```yes```\"}");
  // A stop cancels the wait.
  ctx_.cancelled.set();
  EXPECT_EQ(call("ask_user_input", R"({"questions":[]})", "form-2").result(),
            "User cancelled the input request");
}

TEST_F(ExecutorTest, Batches) {
  returns("read_file", "content");
  returns("grep", std::string(2500, 'g'));
  json::array many;
  for (int i = 0; i < 26; ++i) many.push_back(json::object{{"tool", "read_file"}, {"args", json::object{}}});
  auto too_many = call("batch", json::serialize(json::object{{"calls", many}}));
  // One call above the limit refuses the whole batch instead of running the first 25, though the
  // call block is still shown with the full count.
  EXPECT_EQ(too_many.result(), "Error: Too many calls (max 25)");
  EXPECT_THAT(too_many.display(), HasSubstr("\"total_calls\": 26"));

  auto r = call("batch", R"({"calls":[{"tool":"read_file","args":{}},{"tool":"execute_terminal","args":{"command":"ls"}},{"args":{}},{"tool":"grep","args":{}}]})");
  // Skipped and nameless calls keep their position, so each number matches the index in the
  // request. Each sub-result has its own limit: of the 2500 characters, 2000 stay.
  EXPECT_EQ(r.result(),
            "[0] read_file: content\n\n"
            "[1] execute_terminal: Skipped (not allowed in batch, call it separately)\n\n"
            "[2] Error: no tool name\n\n"
            "[3] grep: " + std::string(2000, 'g') + "\n... [2500 chars]");
  EXPECT_THAT(r.display(), HasSubstr("  \xE2\x9C\x93 [0] read_file\n"));
  EXPECT_THAT(r.display(), HasSubstr("  \xE2\x8A\x98 [1] execute_terminal: skipped (call separately)\n"));
  EXPECT_THAT(r.display(), HasSubstr("\"tools\": [\n    \"read_file\",\n    \"execute_terminal\",\n    \"?\",\n    \"grep\"\n  ]"));

  // Sub-calls time out one by one, then the global limit skips the rest.
  handler("slow", [](ToolContext&, const json::object&) -> net::awaitable<std::string> {
    co_await net::sleep_for(10s);
    co_return "late";
  });
  // Two calls use up about 40 of the 50 ms and the third reaches the limit, so the fourth never
  // starts. The middle results depend on timing and are not checked.
  executor_timings().batch_call = 20ms;
  executor_timings().batch_total = 50ms;
  auto slow = call("batch", R"({"calls":[{"tool":"slow","args":{}},{"tool":"slow","args":{}},{"tool":"slow","args":{}},{"tool":"slow","args":{}}]})");
  EXPECT_THAT(slow.result(), HasSubstr("[0] slow: Error: timed out (0s)"));
  EXPECT_THAT(slow.result(), EndsWith("[3] slow: Skipped (global timeout)"));

  // A stop cancels the running sub-call and skips the rest.
  executor_timings().batch_call = 10s;
  executor_timings().batch_total = 10s;
  handler("stopper", [this](ToolContext&, const json::object&) -> net::awaitable<std::string> {
    ctx_.cancelled.set();
    co_await net::sleep_for(10s);
    co_return "late";
  });
  auto stopped = call("batch", R"({"calls":[{"tool":"read_file"},{"tool":"stopper"},{"tool":"read_file"}]})");
  // The result finished before the stop is kept, the running call reports the cancellation, and
  // the one after it is not started.
  EXPECT_EQ(stopped.result(),
            "[0] read_file: content\n\n[1] stopper: Cancelled by user\n\n[2] read_file: Skipped (cancelled)");
}

TEST_F(ExecutorTest, ASavedSkillAddsTheLearnedMarker) {
  returns("save_skill", R"({"status": "saved", "skill_id": "fix-npm"})");
  auto r = call("save_skill", R"({"skill_id":"fix-npm","title":"R\u00e9parer npm","tags":["npm"]})");
  // The pieces are the call block, the result and the marker. The marker carries no result of its
  // own, so it can't replace the text the model gets.
  ASSERT_EQ(r.pieces.size(), 3u);
  // Title and tags come from the arguments, and the absent category becomes "other". The accent is
  // written as UTF-8 here, while the call block would escape it.
  EXPECT_EQ(r.pieces[2].display,
            "\n\xF0\x9F\xA7\xA0LEARNED:{\"title\": \"R\xC3\xA9parer npm\", \"category\": \"other\", "
            "\"tags\": [\"npm\"], \"skill_id\": \"fix-npm\"}\xF0\x9F\xA7\xA0\n");
  EXPECT_FALSE(r.pieces[2].result);
  EXPECT_EQ(r.result(), R"({"status": "saved", "skill_id": "fix-npm"})");
}

TEST_F(ExecutorTest, DispatchChecksPathsFirst) {
  int ran = 0;
  handler("read_file", [&ran](ToolContext&, const json::object&) -> net::awaitable<std::string> {
    ++ran;
    co_return "x";
  });
  EXPECT_THAT(call("read_file", R"({"path":"/etc/passwd"})").result(),
              StartsWith("Error: Access denied: '/etc/passwd' is outside the allowed directories."));
  // An unknown tool gets the path error rather than "Unknown tool", so the path check runs before
  // the handler lookup.
  EXPECT_THAT(call("no_such_tool", R"({"directory":"/etc"})").result(), StartsWith("Error: Access denied"));
  EXPECT_EQ(call("read_file", R"({"path":5})").result(), "x");
  // Only the call with the numeric path reached the handler; the refused one ended before it.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(call("mcp_srv_tool", "{}").result(), "Unknown MCP tool: mcp_srv_tool");
  EXPECT_EQ(call("safari_open_url", "{}").result(), "Unknown tool: safari_open_url");
  // Families this build does not carry answer that they are not available.
  EXPECT_EQ(call("edit_presentation", "{}").result(), "Error: Tool not available on this machine: edit_presentation");
}

}  // namespace
}  // namespace vexo::tools
