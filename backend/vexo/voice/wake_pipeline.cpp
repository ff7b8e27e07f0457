/*
 * Moves one pipeline through its four states, with the state as the gate for everything else.
 * Audio is offered to the session at once and queued for a wake task that feeds the engine only in
 * Listening. Detection, phrase, cancellation and timeout come back as callbacks that check the
 * state before acting, and every way back to Listening goes through rearm(). The running wake task
 * holds the pipeline strongly, the callbacks weakly, so close() must run for the pipeline to be
 * released.
 */
#include "vexo/voice/wake_pipeline.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/notice.h"
#include "net/runtime.h"
#include "net/task.h"
#include "vexo/config/settings.h"
#include "vexo/llm/proxy.h"
#include "vexo/voice/wake_word_engine.h"

namespace vexo::voice {

namespace asio = boost::asio;

namespace {

VoiceCommandFn& command_slot() {
  static VoiceCommandFn fn;
  return fn;
}

}  // namespace

void set_voice_command(VoiceCommandFn fn) { command_slot() = std::move(fn); }
const VoiceCommandFn& voice_command() { return command_slot(); }

WakePipeline::WakePipeline(WakePipelineHooks hooks) : hooks_(std::move(hooks)) {}

WakePipeline::~WakePipeline() {
  if (timeout_) timeout_->cancel();
}

asio::awaitable<std::shared_ptr<WakePipeline>> WakePipeline::open(WakePipelineHooks hooks) {
  std::shared_ptr<WakePipeline> p(new WakePipeline(std::move(hooks)));
  const auto executor = co_await asio::this_coro::executor;
  // Made before the steps that can fail, because rearm() fires it without a null check.
  p->notice_ = std::make_unique<net::Notice>(executor);
  std::string failure;
  try {
    const auto& s = config::settings();
    // A setting of 2 gives 5 s, 20 stays 20 and 300 gives 60 s.
    p->listen_timeout_ = std::chrono::seconds(std::clamp(s.WAKE_WORD_LISTEN_TIMEOUT, 5, 60));
    auto& engine = get_wake_word_engine();
    const auto creds = co_await llm::resolve_azure_credentials();
    SpeechCredentials sc{creds.key, creds.region.empty() ? "westeurope" : creds.region};
    // The pipeline owns the session, so a strong pointer in the session's callbacks would make a
    // cycle.
    std::weak_ptr<WakePipeline> weak = p;
    VoiceSession::OnRecognised recognised = [weak](std::string phrase) {
      return on_recognised(weak, std::move(phrase));
    };
    p->session_ = VoiceSession::open(std::move(recognised), std::move(sc));
    // In Answering nothing is done here: the running command re-arms when it ends.
    p->session_->set_on_cancelled([weak] {
      auto self = weak.lock();
      if (self && self->state_ == State::AwaitingCommand) self->rearm();
    });
    engine.set_callback([weak] { return on_wake(weak); });
    auto variants = split_variants(s.WAKE_WORD_VARIANTS);
    std::string word = s.WAKE_WORD_MODEL;
    co_await engine.activate(std::move(word), std::move(variants));
    spdlog::info("[Audio WS] 🎤 Listening for wake word '{}'", s.WAKE_WORD_MODEL);
    // Started last: if activation throws there is no wake task, and push_audio() then queues
    // nothing.
    p->wake_task_ = std::make_unique<net::Task>(net::Task::start("wake word listening", wake_task(p)));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) spdlog::error("[Audio WS] ❌ Pipeline setup failed: {}", failure);
  co_return p;
}

void WakePipeline::push_audio(std::string_view pcm) {
  if (state_ == State::Closed || pcm.empty()) return;
  if (session_) session_->push_audio(pcm);
  if (!wake_task_) return;
  queue_.emplace_back(pcm);
  queued_ += pcm.size();
  // Whole chunks go, oldest first. With 8000-byte chunks the limit of 320000 holds 40, so the 41st
  // pushes out the first; a single message above the limit is itself dropped.
  while (queued_ > kWakeQueueLimit && !queue_.empty()) {
    queued_ -= queue_.front().size();
    queue_.pop_front();
  }
  notice_->fire();
}

// push_audio() fires the notice in paused states too, so the condition is tested again after each
// wait. The loop has no return of its own and ends by cancellation.
asio::awaitable<void> WakePipeline::wake_task(std::shared_ptr<WakePipeline> self) {
  for (;;) {
    while (self->state_ != State::Listening || self->queue_.empty()) co_await self->notice_->wait();
    std::string chunk = std::move(self->queue_.front());
    self->queue_.pop_front();
    self->queued_ -= chunk.size();
    get_wake_word_engine().push_audio(chunk);
    // A detection's callback runs before the next chunk is fed.
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

asio::awaitable<void> WakePipeline::on_wake(std::weak_ptr<WakePipeline> weak) {
  auto self = weak.lock();
  if (!self || self->state_ != State::Listening) co_return;
  spdlog::info("[Audio WS] 🎤 Wake word detected — listening for the command");
  self->state_ = State::AwaitingCommand;
  // Lets an older wait see that it is stale: one started for wake 3 does nothing once the count is
  // 4.
  const auto wake = ++self->wake_count_;
  if (self->session_) self->session_->unmute();
  if (self->hooks_.announce) self->hooks_.announce();
  if (!self->session_ || !self->session_->is_ready()) {
    spdlog::warn("[Audio WS] No voice session: no command can follow the wake word");
    self->rearm();
    co_return;
  }
  self->timeout_ = std::make_unique<net::Task>(
      net::Task::start("wake word command wait", listen_timeout(weak, wake), net::FailureLog::Ended));
}

asio::awaitable<void> WakePipeline::listen_timeout(std::weak_ptr<WakePipeline> weak,
                                                   std::uint64_t wake) {
  std::chrono::seconds wait{15};
  // The strong pointer ends with this statement; held across the sleep it would keep the pipeline
  // alive.
  if (auto self = weak.lock()) wait = self->listen_timeout_;
  co_await net::sleep_for(wake_timings().sleep, wait);
  auto self = weak.lock();
  if (!self || self->state_ != State::AwaitingCommand || self->wake_count_ != wake) co_return;
  spdlog::info("[Audio WS] No command within {} s", wait.count());
  auto mine = std::move(self->timeout_);  // ending itself: not cancelled by the re-arming
  self->rearm();
}

// Holds the pipeline until the command ends, while Answering keeps the wake task paused. A failed
// command is logged and listening still resumes.
asio::awaitable<void> WakePipeline::on_recognised(std::weak_ptr<WakePipeline> weak,
                                                  std::string phrase) {
  auto self = weak.lock();
  if (!self || self->state_ == State::Closed) co_return;
  self->state_ = State::Answering;
  if (self->timeout_) self->timeout_->cancel();
  auto command = self->hooks_.command;
  std::string failure;
  if (command) {
    try {
      co_await command(std::move(phrase));
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) spdlog::error("[Audio WS] Voice command failed: {}", failure);
  self->rearm();
}

// Does nothing once closed, because a command may finish after close(). Nothing here suspends, so
// the wake task cannot run between the emptying and the return to Listening.
void WakePipeline::rearm() {
  if (state_ == State::Closed) return;
  if (timeout_) timeout_->cancel();
  if (session_) session_->mute();
  queue_.clear();
  queued_ = 0;
  get_wake_word_engine().clear_buffer();
  state_ = State::Listening;
  spdlog::info("[Audio WS] Ready for next wake word");
  notice_->fire();
}

asio::awaitable<void> WakePipeline::close() {
  if (state_ == State::Closed) co_return;
  // Set before the first suspension, so audio, wakes and phrases arriving while the session stops
  // are refused and a second close() returns at once.
  state_ = State::Closed;
  if (wake_task_) wake_task_->cancel();
  if (timeout_) timeout_->cancel();
  if (session_) co_await session_->stop();
  get_wake_word_engine().deactivate();
  spdlog::info("[Audio WS] Wake word engine deactivated");
}

}  // namespace vexo::voice
