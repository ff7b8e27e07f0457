// The dictation relay: carries one live meeting stream (the operator's microphone or the
// computer's own audio) to the cloud dictation socket, and puts the socket's transcripts on the
// event hub as transcription_update. It keeps a cloud socket open for its whole life (reconnecting
// with back-off), forces a reconnection when audio flows but no transcript comes back, and
// reports its health as recap_stream_health.
//
// Everything runs on the backend's event loop. Calling order: construct, connect() once, any
// number of pushes, then close() once. No operation throws.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/http.h"
#include "net/task.h"
#include "net/websocket.h"
#include "vexo/utils/async_mutex.h"

namespace vexo::senses {

// The cloud dictation socket address for `language` ("fr" when none or empty, lower-cased):
// {HALVO_BACKEND_URL without trailing "/", http(s) → ws(s)}/voice/dictation/{org}/{user}
// ?language=…; nothing when the backend address, the organisation or the user is unknown.
// Organisation and user ids that are not UUIDs count as unknown. Throws what the organisation
// lookup throws.
net::awaitable<std::optional<std::string>> resolve_dictation_ws_url(
    std::optional<std::string> language);

// Replaces the address lookup of every relay (benchmarks run without a signed-in account); an
// empty function restores resolve_dictation_ws_url.
using DictationUrlResolver =
    std::function<net::awaitable<std::optional<std::string>>(std::optional<std::string>)>;
void set_dictation_url_resolver(DictationUrlResolver resolver);

// The address from its parts (the pure half of resolve_dictation_ws_url).
std::string dictation_ws_url(std::string_view backend_url, std::string_view org_id,
                             std::string_view user_id, const std::optional<std::string>& language);

// The recap_stream_health message.
boost::json::object stream_health(const std::string& channel, const std::string& state,
                                  const std::string& detail);

class DictationRelay : public std::enable_shared_from_this<DictationRelay> {
 public:
  // `source` "me" (the channel "mic") or "other" ("system").
  static std::shared_ptr<DictationRelay> create(std::string source, std::string log_prefix,
                                                std::optional<std::string> recap_id = {},
                                                std::optional<std::string> language = {});

  // Opens the first cloud socket. False when that one attempt fails (health "failed", "initial
  // connect failed"); true once it is open, after which the relay keeps a socket by itself.
  net::awaitable<bool> connect();
  // Forwards one audio message (an even number of bytes) and waits until the socket took it.
  // Dropped when closed, empty, odd-sized or while there is no socket.
  net::awaitable<void> push_audio(std::string pcm);
  // Forwards one control message unchanged; dropped when closed, empty or without a socket.
  net::awaitable<void> push_control(std::string payload);
  // Closes the socket (1000) and stops the background tasks, waiting up to the task stop wait
  // for each before cancelling it. A second call does nothing.
  net::awaitable<void> close();

  const std::string& source() const { return source_; }
  const std::string& channel() const { return channel_; }
  bool has_socket() const { return ws_ != nullptr; }
  bool closed() const { return closed_; }

  DictationRelay(const DictationRelay&) = delete;
  DictationRelay& operator=(const DictationRelay&) = delete;
  ~DictationRelay();

 private:
  DictationRelay(std::string source, std::string log_prefix, std::optional<std::string> recap_id,
                 std::optional<std::string> language);

  using time_point = std::chrono::steady_clock::time_point;

  net::awaitable<net::WebSocketPtr> open_ws();
  void emit_stream_health(const std::string& state, const std::string& detail = {});
  net::awaitable<void> install(net::WebSocketPtr ws);
  net::awaitable<void> supervisor_loop();
  // Reads until the socket ends; the close code and reason of an abnormal end.
  net::awaitable<std::optional<std::pair<int, std::string>>> read_loop(net::WebSocketPtr ws);
  net::awaitable<void> inbound_watchdog();
  void handle_message(const net::WsMessage& m);
  void start_tasks();

  std::string source_;
  std::string channel_;
  std::optional<std::string> recap_id_;
  std::optional<std::string> language_;
  std::string log_prefix_;
  net::WebSocketPtr ws_;
  net::Task supervisor_task_;
  net::Task watchdog_task_;
  utils::AsyncMutex ws_lock_;
  bool closed_ = false;
  std::optional<time_point> last_inbound_at_;
  std::optional<time_point> last_push_at_;
  std::optional<time_point> connected_at_;
};

}  // namespace vexo::senses
