// The wake-word pipeline of one microphone socket: its audio goes to the voice session (muted
// until a wake word) and, through a queue, to the process-wide wake-word engine while the
// socket listens. A wake word pauses listening, unmutes the session and is announced; the
// session's first phrase runs the voice command, after which (or after WAKE_WORD_LISTEN_TIMEOUT
// without a phrase, or at once when no phrase can come) the session is muted, the queue and the
// engine's buffer are emptied and listening resumes. Loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vexo/voice/voice_session.h"

namespace net {
class Notice;
class Task;
}

namespace vexo::voice {

// While listening is paused the queue keeps the newest 10 s of audio.
inline constexpr std::size_t kWakeQueueLimit = 10 * 16000 * 2;

// The voice command run on a phrase (set once at start-up by the program).
using VoiceCommandFn = std::function<boost::asio::awaitable<void>(std::string)>;
void set_voice_command(VoiceCommandFn fn);
const VoiceCommandFn& voice_command();

struct WakePipelineHooks {
  std::function<void()> announce;  // wake_word_detected to every window
  VoiceCommandFn command;          // the voice command on the phrase
};

class WakePipeline : public std::enable_shared_from_this<WakePipeline> {
 public:
  enum class State { Listening, AwaitingCommand, Answering, Closed };

  // Sets the pipeline up from the settings read now; a failure is logged and what was set up
  // before it is kept.
  static boost::asio::awaitable<std::shared_ptr<WakePipeline>> open(WakePipelineHooks hooks);
  ~WakePipeline();

  // One binary message of the socket.
  void push_audio(std::string_view pcm);
  // The socket ended: the wake task, then the session, then the engine.
  boost::asio::awaitable<void> close();

  State state() const { return state_; }
  bool listening() const { return state_ == State::Listening; }
  std::size_t queued_bytes() const { return queued_; }
  VoiceSession* session() const { return session_.get(); }

 private:
  explicit WakePipeline(WakePipelineHooks hooks);
  static boost::asio::awaitable<void> wake_task(std::shared_ptr<WakePipeline> self);
  static boost::asio::awaitable<void> listen_timeout(std::weak_ptr<WakePipeline> weak,
                                                     std::uint64_t wake);
  static boost::asio::awaitable<void> on_wake(std::weak_ptr<WakePipeline> weak);
  static boost::asio::awaitable<void> on_recognised(std::weak_ptr<WakePipeline> weak,
                                                    std::string phrase);
  void rearm();

  WakePipelineHooks hooks_;
  std::shared_ptr<VoiceSession> session_;
  std::unique_ptr<net::Notice> notice_;
  std::unique_ptr<net::Task> wake_task_;
  std::unique_ptr<net::Task> timeout_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  State state_ = State::Listening;
  std::uint64_t wake_count_ = 0;  // the wake a listen timeout belongs to
  std::chrono::seconds listen_timeout_{15};
};

}  // namespace vexo::voice
