// Reply streamers: show an agent's reply growing in a chat while it is produced, with as few
// requests as the platform tolerates, then deliver the whole cleaned reply (split into several
// messages when it is longer than one may be).
//
// One engine, ReplyStreamer, runs over a member's row (its limits, throttles, cleaning and the
// error text that means the message is gone) and its platform operations. Telegram's member
// updates a draft bubble in private chats and edits a sent message elsewhere; Discord's edits.
// A streamer serves one reply and is used by one task on the loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/sleep.h"

namespace vexo::integrations {

struct StreamerMember {
  std::size_t max_length = 4096;     // characters (code points)
  std::size_t min_first_send = 30;   // characters before the first message in edit mode
  std::chrono::milliseconds edit_throttle{1000};
  std::optional<std::chrono::milliseconds> draft_throttle;  // none: no drafts
  std::chrono::milliseconds overflow_pause{300};
  bool full_cleaning = false;  // progress lines and internal markers too, not only tool blocks
  std::string gone_text;       // lower case: the error text of a message that no longer exists
};

StreamerMember telegram_member();
StreamerMember discord_member();

// The platform operations; each throws on a refusal, its message carrying the platform's text.
struct StreamerOps {
  std::function<boost::asio::awaitable<std::string>(std::string text)> send;  // the new id
  std::function<boost::asio::awaitable<void>(std::string id, std::string text)> edit;
  std::function<boost::asio::awaitable<void>(std::int64_t draft_id, std::string text)> draft;
};

// The pause between the messages of an overflow goes through this sleep; tests step it.
struct StreamerTimings {
  net::SleepFn sleep;
};
StreamerTimings& streamer_timings();

// The cleaned reply: tool blocks (the shared scanner), and with `full` progress lines and the
// internal markers, removed; white space trimmed. Blocks still open stay visible.
std::string clean_reply(std::string_view buffer, bool full);

// Cuts `text` into pieces of at most `max` characters, at the last line break of a piece when
// it lies in its second half; the rest loses its leading line breaks.
std::vector<std::string> split_reply(std::string_view text, std::size_t max);

class ReplyStreamer {
 public:
  // `draft_mode`: update a draft bubble while streaming (the member must have drafts).
  ReplyStreamer(StreamerMember member, StreamerOps ops, bool draft_mode);

  // Adds one display chunk; updates what the user sees when the throttles allow. Never throws.
  boost::asio::awaitable<void> push(std::string_view chunk);
  // Delivers the whole reply and returns it cleaned ("(no response)" when nothing is left).
  // Never throws.
  boost::asio::awaitable<std::string> finalize();

  const std::vector<std::string>& message_ids() const { return message_ids_; }
  bool dead() const { return dead_; }
  bool draft_failed() const { return draft_failed_; }

  // Replaces the draft id drawing (uniform in 1..2147483647) for tests.
  std::function<std::int64_t()> draw_draft_id;

 private:
  bool window_open(std::chrono::milliseconds throttle) const;
  void stamp();
  boost::asio::awaitable<void> update_draft(const std::string& text);
  boost::asio::awaitable<void> send_first(const std::string& text);
  boost::asio::awaitable<void> edit_current(const std::string& text, bool forced);
  boost::asio::awaitable<void> send_overflow(const std::string& text);
  // Sends a new message that becomes the current one; false on failure (logged).
  boost::asio::awaitable<bool> send_new(const std::string& text);

  StreamerMember member_;
  StreamerOps ops_;
  std::string buffer_;
  std::optional<std::string> current_;
  std::vector<std::string> message_ids_;
  std::optional<std::chrono::steady_clock::time_point> last_edit_;
  bool dead_ = false;
  bool draft_mode_ = false;
  std::optional<std::int64_t> draft_id_;
  bool draft_failed_ = false;
};

// The Telegram member bound to the Bot API client: draft mode in a "private" chat.
ReplyStreamer telegram_draft_streamer(std::string chat_id, std::string chat_type = "private");
// The Discord member bound to the Discord client: edits of a sent message.
ReplyStreamer discord_draft_streamer(std::string channel_id);

}  // namespace vexo::integrations
