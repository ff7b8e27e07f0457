// Voice commands and voice triggers: the conversation they run in, what every window is told,
// and what the senses add to the conversation first. The model is scripted.
#include "vexo/voice/voice_runs.h"

#include <gtest/gtest.h>

#include <deque>

#include "testing/window_recorder.h"
#include "vexo/agent/agent.h"
#include "vexo/agent/agent_context.h"
#include "vexo/agent/test_support.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/hub/sessions.h"
#include "vexo/llm/llm_client.h"
#include "vexo/senses/audio_manager.h"
#include "vexo/senses/switches.h"
#include "vexo/tools/ambient_runs.h"

namespace vexo::voice {
namespace {

namespace json = boost::json;
using test_support::run_io;

// A model that plays a script: each request takes the next answer from the front of `answers`, or
// "ok" once none is left, and is kept in `requests`.
class ScriptedModel : public llm::LLMClient {
 public:
  std::deque<std::vector<std::string>> answers;
  std::vector<llm::StreamRequest> requests;
  // Throws once the chunks are out, which imitates a model that breaks off midway.
  bool fail_after = false;
  // A tool call the model makes before it answers, and what the executor gave back.
  std::optional<std::pair<std::string, std::string>> tool_call;
  std::vector<std::string> tool_results;
  net::awaitable<void> stream_with_tools(llm::StreamRequest req, llm::TextSink sink) override {
    requests.push_back(req);
    // `tool_call` isn't cleared after use, so each request made while it is set calls the tool
    // again. The test has to reset or replace it.
    if (tool_call && req.tool_executor) {
      // Outputs without a result are skipped; only final results are collected.
      llm::ToolOutputSink collect = [this](llm::ToolOutput out) -> net::awaitable<void> {
        if (out.result) tool_results.push_back(*out.result);
        co_return;
      };
      // Copied, because the executor takes the strings over and a later request may need them
      // again.
      std::string name = tool_call->first;
      std::string args = tool_call->second;
      co_await req.tool_executor(std::move(name), std::move(args), "call-1", collect);
    }
    std::vector<std::string> a{"ok"};
    if (!answers.empty()) {
      a = std::move(answers.front());
      answers.pop_front();
    }
    for (const auto& c : a) {
      // A sink that returns false ends the stream at once, before `fail_after` is looked at.
      if (!co_await sink(c)) co_return;
    }
    if (fail_after) throw llm::LlmRequestError("model down");
  }
  net::awaitable<std::string> complete(std::string, json::array, double, int) override { co_return ""; }
};

// Runs the real turn code with the model, the summaries, the tool list and the clock replaced, and
// one recording window connected to the hub.
class VoiceRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::install_test_settings(dir_.path() / "data", {{"OPENAI_API_KEY", "sk-test"}});
    auto& s = turn_services();
    s = default_turn_services();
    // Captures the shared pointer itself, so every client handed out is the one model the test
    // scripts.
    s.llm_client = [m = model_](const std::string&) { return m; };
    s.conversation_summaries = [](int) -> net::awaitable<std::string> { co_return ""; };
    // No tools are offered to the model. The scripted calls don't need them: they go straight to
    // the request's executor.
    s.tools = [](AgentContext&) -> net::awaitable<std::vector<llm::ToolDefinition>> {
      co_return std::vector<llm::ToolDefinition>{};
    };
    // The turn's retry waits pass at once, and its clock moves by them.
    s.sleep = [this](AgentContext&, std::chrono::duration<double> d) -> net::awaitable<void> {
      // Moving the clock by the length of each wait keeps time limits measured with `now` in step
      // with the sleeps that were skipped.
      now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
      co_return;
    };
    s.now = [this] { return now_; };
    ws_manager().connect(window_);
    // With no conversation declared, the first command of a test starts a new one.
    ws_manager().active_sequence_id.reset();
  }
  void TearDown() override {
    ws_manager().disconnect(window_);
    ws_manager().active_sequence_id.reset();
    senses::close_ears();
    // The services are process-wide and two of the replacements capture `this`; left in place,
    // they would point to a destroyed fixture.
    turn_services() = default_turn_services();
  }
  std::vector<json::object> of(const std::string& type) { return window_->of_type(type); }

  test_support::TempDir dir_;
  std::chrono::steady_clock::time_point now_{};
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
  std::shared_ptr<halvo::testing::WindowRecorder> window_ =
      std::make_shared<halvo::testing::WindowRecorder>();
};

// Follows one command through the three window messages, then checks how the conversation is
// chosen for the next two.
TEST_F(VoiceRunTest, ACommandIsAnsweredToEveryWindowInItsConversation) {
  model_->answers.push_back({"Il est ", "midi."});
  run_io(handle_recognized_text("Quelle heure est-il ?"));
  auto started = of("new_sequence");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].at("source"), "voice");
  EXPECT_EQ(started[0].at("is_new"), true);
  EXPECT_EQ(started[0].at("message"), "Quelle heure est-il ?");
  const std::string id(started[0].at("sequence_id").as_string());
  const auto chunks = of("sequence_chunk");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].at("chunk"), "Il est ");
  const auto done = of("sequence_done");
  ASSERT_EQ(done.size(), 1u);
  // The two chunks joined: the final message carries the whole answer, not its last piece.
  EXPECT_EQ(done[0].at("full_response"), "Il est midi.");
  EXPECT_EQ(done[0].at("sequence_id").as_string(), id);

  // A declared conversation is continued; a declared one that is gone gets a new id.
  ws_manager().active_sequence_id = id;
  run_io(handle_recognized_text("Et demain ?"));
  started = of("new_sequence");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].at("is_new"), false);
  EXPECT_EQ(started[1].at("sequence_id").as_string(), id);
  // An id that belongs to no session here, as if the declared conversation had been removed.
  ws_manager().active_sequence_id = "00000000-0000-4000-8000-000000000000";
  run_io(handle_recognized_text("Encore ?"));
  started = of("new_sequence");
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].at("is_new"), true);
  EXPECT_NE(started[2].at("sequence_id"), "00000000-0000-4000-8000-000000000000");
}

// Covers both sides of the limit: " a " is one character once trimmed and runs nothing, while "ok"
// has exactly the two required.
TEST_F(VoiceRunTest, TooShortOrNoModelRunsNothing) {
  run_io(handle_recognized_text(" a "));
  EXPECT_TRUE(of("new_sequence").empty());
  run_io(handle_recognized_text("ok"));
  EXPECT_EQ(of("new_sequence").size(), 1u);
  config::settings().OPENAI_API_KEY.clear();
  run_io(handle_recognized_text("Bonjour"));
  // Still the one run from "ok": without a key, a phrase of good length starts nothing.
  EXPECT_EQ(of("new_sequence").size(), 1u);
}

TEST_F(VoiceRunTest, AFailingModelStillEndsTheRun) {
  model_->answers.push_back({"un", "deux"});
  // Stays set, so further attempts fail as well, each after sending the default "ok". That is why
  // only the start of the full response is compared below.
  model_->fail_after = true;
  run_io(handle_recognized_text("Compte"));
  const auto done = of("sequence_done");
  ASSERT_EQ(done.size(), 1u);
  const std::string full(done[0].at("full_response").as_string());
  EXPECT_TRUE(full.starts_with("undeux")) << full;
}

// Takes the trigger through an empty transcript, a line that is too short and a real one, then
// looks at the conversation it left behind.
TEST_F(VoiceRunTest, WhatWasHeardTriggersARunWithTheTranscript) {
  ASSERT_TRUE(run_io(senses::open_ears(senses::EarsFor::StoreOnly)));
  run_io(handle_voice_trigger());
  EXPECT_TRUE(of("new_sequence").empty());  // nothing heard yet
  senses::get_audio_manager().add_transcription("ok", std::nullopt, true);
  run_io(handle_voice_trigger());
  EXPECT_TRUE(of("new_sequence").empty());  // under 3 characters
  // The trigger takes the newest line, so the earlier "ok" no longer counts.
  senses::get_audio_manager().add_transcription("Tu peux m'aider ?", std::nullopt, true);
  run_io(handle_voice_trigger());
  const auto started = of("new_sequence");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].at("source"), "voice_trigger");
  const std::string message(started[0].at("message").as_string());
  // The windows are shown the message as the agent receives it, with the quotation and the
  // instruction around the words.
  EXPECT_EQ(message, voice_trigger_message("Tu peux m'aider ?"));
  EXPECT_TRUE(message.starts_with("**Trigger vocal** — Tu viens d'entendre :\n\n> « Tu peux m'aider ? »"));
  // The transcript went to the front of the conversation as a system message.
  const std::string id(started[0].at("sequence_id").as_string());
  // The id is known by now, so this returns the conversation of the run and not a fresh one.
  const auto ctx = get_or_create_session(id).second;
  ASSERT_FALSE(ctx->messages.empty());
  const auto& first = ctx->messages.front().as_object();
  EXPECT_EQ(first.at("role"), "system");
  const std::string content(first.at("content").as_string());
  EXPECT_TRUE(content.starts_with("## Ce que tu as entendu récemment\n\n")) << content;
  EXPECT_NE(content.find("Tu peux m'aider ?"), std::string::npos);
  // With AUDIO_MODE off nothing is injected.
  config::settings().AUDIO_MODE = "off";
  // A fresh context has no messages, so one found after the call could only come from the
  // injection.
  AgentContext other;
  run_io(senses::inject_sensory_context(other));
  EXPECT_TRUE(other.messages.empty());
}

// Makes the same edit call once from overheard words and once from a command, to show that the
// source alone decides whether it is held back.
TEST_F(VoiceRunTest, OverheardWordsAskBeforeChangingFilesOrRunningCommandsAndACommandRunsAsChatDoes) {
  // Approval is off in the settings, so a refusal below can only come from the run being an
  // overheard one.
  ASSERT_FALSE(config::settings().TERMINAL_REQUIRE_APPROVAL);
  ASSERT_TRUE(run_io(senses::open_ears(senses::EarsFor::StoreOnly)));
  senses::get_audio_manager().add_transcription("Efface le rapport.", std::nullopt, true);
  // The file is never created, so the edit has nothing to change even when it is let through.
  const std::string missing = (dir_.path() / "none.txt").string();
  const std::string edit = R"({"path":")" + missing + R"(","old_string":"a","new_string":"b"})";
  struct Case {
    std::string tool;
    std::string args;
  } cases[] = {{"edit_file", edit}, {"execute_terminal", R"({"command":"rm -rf /tmp/nothing-here"})"}};
  for (const auto& c : cases) {
    // Emptied for each case, so that the count of one below belongs to this tool alone.
    model_->tool_results.clear();
    model_->tool_call.emplace(c.tool, c.args);
    // No window can approve here, so an approval is refused at once.
    run_io(handle_voice_trigger());
    ASSERT_EQ(model_->tool_results.size(), 1u) << c.tool;
    EXPECT_NE(model_->tool_results[0].find("Command not executed"), std::string::npos)
        << c.tool << ": " << model_->tool_results[0];
    // Each trigger adds its own `new_sequence`; the last one is that of the run just ended.
    const std::string id(of("new_sequence").back().at("sequence_id").as_string());
    EXPECT_FALSE(tools::is_ambient_run(id));  // only while the run lasts
  }
  // The same call after the wake word is not held back.
  model_->tool_results.clear();
  model_->tool_call.emplace("edit_file", edit);
  run_io(handle_recognized_text("Modifie le fichier."));
  ASSERT_EQ(model_->tool_results.size(), 1u);
  // The edit may still report that the file is absent, so the result is checked only for not being
  // the approval refusal.
  EXPECT_EQ(model_->tool_results[0].find("Command not executed"), std::string::npos) << model_->tool_results[0];
}

}  // namespace
}  // namespace vexo::voice
