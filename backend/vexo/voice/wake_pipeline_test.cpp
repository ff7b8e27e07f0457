// The wake-word pipeline of a microphone socket on a scripted recogniser and speech session:
// the wake, the one command phrase, the re-arming (after the command, after the listen timeout,
// at once when no phrase can come) and what happens to audio meanwhile.
#include "vexo/voice/wake_pipeline.h"

#include <gtest/gtest.h>

#include "net/notice.h"
#include "net/runtime.h"
#include "testing/run_io.h"
#include "testing/stepped_time.h"
#include "testing/temp_dir.h"
#include "vexo/config/settings.h"
#include "vexo/voice/wake_word_engine.h"

namespace vexo::voice {
namespace {

using halvo::testing::run_io;
using halvo::testing::run_io_until;
using namespace std::chrono_literals;

// A chunk of the engine's size whose first byte tells the scripted recogniser what it hears.
std::string chunk(char heard) { return std::string(kChunkBytes, heard); }

// 'W': an utterance "halvo"; 'B': "[unk] halvo"; 'U': "[unk]"; 'A': "alvo"; else nothing yet.
struct ScriptedWake final : WakeRecognizer {
  std::string last;
  // Judges a chunk by its first byte alone, so the chunk must not be empty; true means an
  // utterance has ended, even one without the wake word.
  bool accept_waveform(std::string_view pcm) override {
    switch (pcm[0]) {
      case 'W': last = "halvo"; return true;
      case 'B': last = "[unk] halvo"; return true;
      case 'U': last = "[unk]"; return true;
      case 'A': last = "alvo"; return true;
      default: return false;
    }
  }
  std::string final_text() override { return last; }
  std::string partial_text() override { return {}; }
};

// Plays the speech service. start() hands the event callbacks to the fixture, so a test speaks for
// the service by calling them. The pointers lead to fixture fields, which have to outlive the
// session.
struct ScriptedSession final : SpeechRecognizer {
  RecognizerEvents* out;
  std::string* pushed;
  bool* stopped;
  net::awaitable<void> start(RecognizerEvents ev) override {
    *out = std::move(ev);
    co_return;
  }
  void push(std::string_view pcm) override { pushed->append(pcm); }
  net::awaitable<void> stop() override {
    *stopped = true;
    co_return;
  }
};

// Runs the pipeline, session and engine themselves, replacing only the recognisers and the clock
// through wake_timings(). Settings and timings are process-wide, so SetUp() saves them and
// TearDown() puts them back.
class WakePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = config::settings();
    // The variants carry blanks and empty entries, which must not reach the grammar; 20 s lies
    // inside the 5 to 60 range, so the pipeline uses it unchanged.
    config::install_settings(config::Settings::build(
        config::EnvMap{{"HALVO_PHONE_DATA_PATH", (dir_ / "data").string()},
                       {"AZURE_SPEECH_KEY", key_},
                       {"WAKE_WORD_ENABLED", "true"},
                       {"WAKE_WORD_VARIANTS", " alvo ,,"},
                       {"WAKE_WORD_LISTEN_TIMEOUT", "20"}},
        dir_.path()));
    // Copied before the stepped clock and the two factories below replace entries of it.
    saved_timings_ = wake_timings();
    time_.emplace(wake_timings().sleep);
    wake_timings().recognizer = [this](const auto&, const std::vector<std::string>& g, double) {
      grammar_ = g;
      return std::make_unique<ScriptedWake>();
    };
    wake_timings().session = [this](const SpeechCredentials& c, const std::string& lang) {
      session_key_ = c.key;
      language_ = lang;
      auto s = std::make_unique<ScriptedSession>();
      s->out = &events_;
      s->pushed = &heard_by_session_;
      s->stopped = &session_stopped_;
      return s;
    };
  }
  // The order matters: close() cancels the wake task, which holds the pipeline, and the short run
  // lets cancelled work unwind while the scripted clock and factories are still in place. The
  // saved timings and settings come back last.
  void TearDown() override {
    if (pipeline_) run_io(pipeline_->close());
    pipeline_.reset();
    halvo::testing::run_io_for(5ms);
    get_wake_word_engine().set_callback(nullptr);
    time_.reset();
    wake_timings() = saved_timings_;
    config::install_settings(saved_settings_);
  }

  // Without a command of its own a test gets one that records phrases in commands_. The wait for
  // readiness is not asserted: a session without a key never becomes ready, and open() then goes
  // on after a second.
  void open(std::function<net::awaitable<void>(std::string)> command = nullptr) {
    if (!command) {
      command = [this](std::string phrase) -> net::awaitable<void> {
        commands_.push_back(std::move(phrase));
        co_return;
      };
    }
    WakePipelineHooks hooks{[this] { ++announced_; }, std::move(command)};
    pipeline_ = run_io(WakePipeline::open(std::move(hooks)));
    // The session starts in the background.
    run_io_until([&] { return pipeline_->session()->is_ready(); }, 1s);
  }
  // Feeds chunks and lets the wake task take them.
  void feed(const std::string& heard) {
    for (char c : heard) pipeline_->push_audio(chunk(c));
    // A wake stops the draining, possibly with chunks left over, so leaving Listening ends the
    // wait too.
    run_io_until([&] { return pipeline_->queued_bytes() == 0 || !pipeline_->listening(); }, 2s);
    // The last chunk leaves the queue before its detection callback has run; this gives the
    // callback its turn.
    halvo::testing::run_io_for(2ms);
  }
  // Needs a session that has started, as events_ is filled only by its start().
  void say(const std::string& phrase) {
    events_.recognized(phrase);
    halvo::testing::run_io_for(2ms);
  }

  halvo::testing::TempDir dir_;
  std::string key_ = "speech-key";
  config::Settings saved_settings_;
  WakeTimings saved_timings_;
  std::optional<halvo::testing::SteppedTime> time_;
  std::shared_ptr<WakePipeline> pipeline_;
  std::vector<std::string> grammar_;
  std::string session_key_, language_;
  RecognizerEvents events_;
  std::string heard_by_session_;
  bool session_stopped_ = false;
  int announced_ = 0;
  std::vector<std::string> commands_;
};

TEST_F(WakePipelineTest, AWakeOpensTheSessionAndItsFirstPhraseIsTheCommandAfterWhichItListensAgain) {
  open();
  // One trimmed variant remains of the setting, after the wake word and before the entry for other
  // speech.
  EXPECT_EQ(grammar_, (std::vector<std::string>{"halvo", "alvo", "[unk]"}));
  EXPECT_EQ(session_key_, "speech-key");
  EXPECT_EQ(language_, "fr-FR");
  ASSERT_TRUE(pipeline_->session()->is_ready());

  // Before any wake the session is muted: audio and a phrase go nowhere.
  feed("..U.");
  say("Bonjour tout le monde.");
  EXPECT_TRUE(heard_by_session_.empty());
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(announced_, 0);

  feed("..W");
  EXPECT_EQ(announced_, 1);
  EXPECT_EQ(pipeline_->state(), WakePipeline::State::AwaitingCommand);
  pipeline_->push_audio(chunk('.'));
  // Exactly one chunk: the session was still muted when the 'W' chunk was pushed, and push_audio()
  // reaches it without a turn of the loop.
  EXPECT_EQ(heard_by_session_.size(), kChunkBytes);

  say("  Quelle heure est-il ?  ");
  say("Et demain ?");  // a second phrase after one wake is not dispatched
  EXPECT_EQ(commands_, std::vector<std::string>{"Quelle heure est-il ?"});
  EXPECT_TRUE(pipeline_->listening());
  EXPECT_TRUE(pipeline_->session()->muted());
}

TEST_F(WakePipelineTest, WhatTheEngineHearsIsTheWakeWordOnlyWhenItHoldsOneOfTheWords) {
  struct Case {
    std::string heard;
    int wakes;
  } cases[] = {{"U", 0}, {"B", 1}, {"A", 1}, {"...", 0}};
  open();
  for (const auto& c : cases) {
    const int before = announced_;
    feed(c.heard);
    EXPECT_EQ(announced_ - before, c.wakes) << c.heard;
    // A wake leaves the pipeline waiting, so a phrase brings it back to Listening before the next
    // case; B and A each do this, giving the two commands counted below.
    if (!pipeline_->listening()) say("Merci.");
  }
  EXPECT_EQ(commands_.size(), 2u);
}

TEST_F(WakePipelineTest, AudioDuringTheAnswerIsQueuedThenDroppedSoItNeverWakesASecondTime) {
  auto gate = std::make_shared<net::Notice>(net::io().get_executor());
  bool answering = false;
  open([&](std::string phrase) -> net::awaitable<void> {
    commands_.push_back(std::move(phrase));
    answering = true;
    co_await gate->wait();
    answering = false;
  });
  feed("W");
  say("Raconte une histoire.");
  ASSERT_TRUE(answering);
  // Each of these would be a wake if it reached the engine.
  for (int i = 0; i < 3; ++i) pipeline_->push_audio(chunk('W'));
  halvo::testing::run_io_for(5ms);
  EXPECT_EQ(pipeline_->queued_bytes(), 3 * kChunkBytes);
  EXPECT_EQ(announced_, 1);

  gate->fire();
  ASSERT_TRUE(run_io_until([&] { return pipeline_->listening(); }, 2s));
  EXPECT_EQ(pipeline_->queued_bytes(), 0u);
  EXPECT_EQ(get_wake_word_engine().buffered(), 0u);
  halvo::testing::run_io_for(5ms);
  EXPECT_EQ(announced_, 1);
}

TEST_F(WakePipelineTest, WithoutAPhraseItListensAgainAfterTheListenTimeoutKeepingTenSecondsOfAudio) {
  open();
  feed("W");
  ASSERT_EQ(pipeline_->state(), WakePipeline::State::AwaitingCommand);
  ASSERT_EQ(time_->pending(), std::vector<std::chrono::steady_clock::duration>{20s});
  // Twelve seconds of audio while paused: the queue keeps the newest ten.
  for (int i = 0; i < 48; ++i) pipeline_->push_audio(chunk('.'));
  // At 0.25 s and 8000 bytes a chunk, 48 chunks make 384000 bytes; the oldest eight go and 40
  // remain, 320000 bytes.
  EXPECT_EQ(pipeline_->queued_bytes(), kWakeQueueLimit);

  // One second short of the timeout, so nothing may change yet.
  time_->advance(19s);
  halvo::testing::run_io_for(2ms);
  EXPECT_FALSE(pipeline_->listening());
  time_->advance(1s);
  ASSERT_TRUE(run_io_until([&] { return pipeline_->listening(); }, 2s));
  EXPECT_TRUE(pipeline_->session()->muted());
  EXPECT_EQ(pipeline_->queued_bytes(), 0u);
  // The re-arming muted the session, so this phrase starts no command.
  say("Trop tard.");
  EXPECT_TRUE(commands_.empty());

  // A phrase in time cancels the wait.
  feed("W");
  say("Quelle heure est-il ?");
  EXPECT_TRUE(time_->pending().empty());
}

TEST_F(WakePipelineTest, WhenNoPhraseCanComeTheWakeIsAnnouncedAndListeningResumesAtOnce) {
  // A session cancelled while it waits for the command.
  open();
  feed("W");
  // Cancelled in AwaitingCommand, so the callback re-arms the pipeline without a step of the
  // clock.
  events_.cancelled("error", "closed by the service (1011)");
  halvo::testing::run_io_for(2ms);
  EXPECT_TRUE(pipeline_->listening());
  EXPECT_FALSE(pipeline_->session()->is_ready());
  feed("W");
  // The pipeline keeps its ended session: the wake is announced, the session is found not ready,
  // and on_wake() re-arms before it returns.
  EXPECT_EQ(announced_, 2);
  EXPECT_TRUE(pipeline_->listening());
  run_io(pipeline_->close());

  // No speech key: no session, wakes still announced.
  config::settings().AZURE_SPEECH_KEY.clear();
  // Emptied so that a key recorded by the first open() cannot pass for one from the second.
  session_key_.clear();
  open();
  EXPECT_TRUE(session_key_.empty());
  EXPECT_FALSE(pipeline_->session()->is_ready());
  feed("W");
  EXPECT_EQ(announced_, 3);
  EXPECT_TRUE(pipeline_->listening());
  EXPECT_TRUE(time_->pending().empty());
}

TEST_F(WakePipelineTest, ADisconnectDuringACommandStopsTheSessionAndTheEngineWhileTheCommandRunsOn) {
  auto gate = std::make_shared<net::Notice>(net::io().get_executor());
  bool finished = false;
  open([&](std::string) -> net::awaitable<void> {
    co_await gate->wait();
    finished = true;
  });
  feed("W");
  say("Envoie le rapport.");
  // close() does not cancel the command, which still waits at the gate and, through
  // on_recognised(), keeps the pipeline alive.
  run_io(pipeline_->close());
  EXPECT_TRUE(session_stopped_);
  EXPECT_FALSE(get_wake_word_engine().is_active());
  EXPECT_EQ(pipeline_->state(), WakePipeline::State::Closed);
  pipeline_->push_audio(chunk('W'));
  EXPECT_EQ(pipeline_->queued_bytes(), 0u);

  gate->fire();
  ASSERT_TRUE(run_io_until([&] { return finished; }, 2s));
  // The finished command does lead to rearm(), which leaves a closed pipeline as it is.
  EXPECT_EQ(pipeline_->state(), WakePipeline::State::Closed);
  EXPECT_EQ(announced_, 1);
}

}  // namespace
}  // namespace vexo::voice
