/*
 * Turns a stream of reply chunks into a small number of chat requests. push appends to one buffer
 * and, when the throttle window is open, cleans the whole buffer again and shows it as a draft, a
 * first message or an edit of that message; finalize is called last and delivers the complete
 * text, split if it is too long. Two flags steer both: draft_failed_ switches from drafts to
 * messages for good, and dead_ ends all requests. The engine reaches a platform only through three
 * operations, which the two functions at the end bind to the Telegram and Discord clients.
 */
#include "vexo/integrations/reply_streamer.h"

#include <array>
#include <random>

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/integrations/discord_client.h"
#include "vexo/integrations/telegram_client.h"
#include "vexo/utils/texts.h"
#include "vexo/utils/tool_markers.h"
#include "vexo/utils/utf8.h"

namespace vexo::integrations {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kProgress = "\xE2\x8F\xB3 ";  // ⏳ and a blank
constexpr std::string_view kBlanks = " \t\n\r\f\v";

// An internal marker of the display stream: its opening and its closing text. `nonempty`: at
// least one character must stand between them.
struct Marker {
  std::string_view open;
  std::string_view close;
  bool nonempty;
};
// The literals are split after the emoji because a hex escape swallows all hex digits that follow:
// in "\xA6COMPACT" the C would become part of the number. Every opening must begin with the byte
// F0, which strip_markers tests before it looks at this table.
constexpr std::array<Marker, 7> kMarkers = {{
    {"\xF0\x9F\x93\xA6" "COMPACT:", "\xF0\x9F\x93\xA6", false},   // 📦
    {"\xF0\x9F\x94\x97" "PROJECT:", "\xF0\x9F\x94\x97", true},    // 🔗
    {"\xF0\x9F\x8E\xA8" "CANVAS:", "\xF0\x9F\x8E\xA8", true},     // 🎨
    {"\xF0\x9F\x94\x8A" "AUDIO:", "\xF0\x9F\x94\x8A", true},      // 🔊
    {"\xF0\x9F\xA7\xA0" "LEARNED:", "\xF0\x9F\xA7\xA0", false},   // 🧠
    {"\xF0\x9F\x92\xAC" "STEER\xF0\x9F\x92\xAC", "", false},      // 💬STEER💬
    {"\xF0\x9F\x92\xAC" "FOLLOWUP:", "\xF0\x9F\x92\xAC", false},  // 💬
}};

// Drops text from a progress mark through the end of its line, together with a line break directly
// before the mark. For "Done.\n⏳ working" the break at 5 matches, no later break is found, and
// "Done." remains.
std::string strip_progress(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = std::string_view::npos;
    // At the last byte i + 1 equals the size, for which substr gives an empty view instead of
    // throwing.
    if (text[i] == '\n' && text.substr(i + 1).starts_with(kProgress))
      start = i + 1;
    else if (text.substr(i).starts_with(kProgress))
      start = i;
    if (start != std::string_view::npos) {
      auto end = text.find('\n', start);
      i = end == std::string_view::npos ? text.size() : end + 1;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string strip_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool skipped = false;
    // A cheap filter before the table is searched. F0 occurs in UTF-8 only as the first byte of a
    // four-byte character, so copying the other bytes singly cannot hide the start of a marker.
    if (text[i] == '\xF0') {
      for (const auto& m : kMarkers) {
        if (!text.substr(i).starts_with(m.open)) continue;
        const std::size_t body = i + m.open.size();
        // A marker without closing text is complete with its opening, so only the opening is
        // removed.
        if (m.close.empty()) {
          i = body;
          skipped = true;
          break;
        }
        const auto close = text.find(m.close, body);
        // An opening whose end has not arrived is left in the text, and so is an empty pair where
        // content is required. The buffer is cleaned afresh for later updates, so the marker
        // disappears once its end has come.
        if (close == std::string_view::npos || (m.nonempty && close == body)) continue;
        i = close + m.close.size();
        skipped = true;
        break;
      }
    }
    if (!skipped) out += text[i++];
  }
  return out;
}

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Cuts so that the dots fit within the limit: for 2000 it keeps 1997 characters and adds 3. The
// comparison with 3 prevents the unsigned subtraction from wrapping. The dots are added even to a
// short text, so callers check the length first.
std::string ellipsised(std::string_view text, std::size_t max) {
  return std::string(utils::utf8_prefix(text, max > 3 ? max - 3 : 0)) + "...";
}

// The generator is shared and has no lock, which relies on streamers being used on the loop thread
// only.
std::int64_t random_draft_id() {
  static std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(1, 2147483647)(gen);
}

}  // namespace

// The values follow the field order of StreamerMember, so a field inserted there shifts them. The
// last one must be lower case, because edit_current lowers the error text before searching it.
StreamerMember telegram_member() {
  return {telegram::MAX_MESSAGE_LENGTH, 30, 1000ms, 500ms, 300ms, true, "message to edit not found"};
}

StreamerMember discord_member() {
  // Having no draft throttle rules out draft mode for this member, whatever the constructor is
  // asked for.
  return {2000, 30, 1500ms, std::nullopt, 500ms, false, "unknown message"};
}

StreamerTimings& streamer_timings() {
  static StreamerTimings t;
  return t;
}

// Trimming comes last because removed blocks and lines can leave blanks at the edges.
std::string clean_reply(std::string_view buffer, bool full) {
  std::string text = utils::strip_tool_blocks(buffer);
  if (full) text = strip_markers(strip_progress(text));
  return trim(std::move(text));
}

// Limits count characters while the cuts are byte offsets. With max 10, "abcdef\nghijkl" has the
// head "abcdef\nghi"; its break stands after 6 characters, at least 10 / 2, so the pieces are
// "abcdef" and "ghijkl". A break after only 3 characters would be ignored and the cut made at 10.
// max must be at least 1, or the loop makes no progress.
std::vector<std::string> split_reply(std::string_view text, std::size_t max) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    const auto head = utils::utf8_prefix(text, max);
    if (head.size() == text.size()) {
      pieces.emplace_back(text);
      break;
    }
    std::size_t cut = head.size();
    std::size_t skip = cut;
    const auto nl = head.rfind('\n');
    if (nl != std::string_view::npos && utils::utf8_length(head.substr(0, nl)) >= max / 2) {
      cut = nl;
      skip = nl;
    }
    pieces.emplace_back(text.substr(0, cut));
    text.remove_prefix(skip);
    while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  }
  return pieces;
}

// draft_mode_ has to read member_ and ops_, not the parameters, which have been moved from by
// then. This works because both members are declared before it.
ReplyStreamer::ReplyStreamer(StreamerMember member, StreamerOps ops, bool draft_mode)
    : draw_draft_id(random_draft_id),
      member_(std::move(member)),
      ops_(std::move(ops)),
      draft_mode_(draft_mode && member_.draft_throttle && ops_.draft) {}

bool ReplyStreamer::window_open(std::chrono::milliseconds throttle) const {
  // Before the first successful request there is no stamp and the window counts as open. Drafts,
  // sends and edits share the one stamp.
  return !last_edit_ || net::steady_now() - *last_edit_ >= throttle;
}

// Called only after a request has succeeded, so a failed one does not delay the next attempt.
void ReplyStreamer::stamp() { last_edit_ = net::steady_now(); }

asio::awaitable<void> ReplyStreamer::push(std::string_view chunk) {
  if (dead_) co_return;
  buffer_.append(chunk);
  // The text is cleaned only when a request may go out: what is sent is the same, and chunks
  // inside a throttle window cost only their append.
  if (draft_mode_ && !draft_failed_) {
    if (!window_open(*member_.draft_throttle)) co_return;
  } else if (current_ && !window_open(member_.edit_throttle)) {
    co_return;
  }
  const std::string text = clean_reply(buffer_, member_.full_cleaning);
  if (text.empty()) co_return;
  if (draft_mode_ && !draft_failed_) {
    co_await update_draft(text);
    co_return;
  }
  if (!current_) {
    // The length is taken after cleaning, so tool blocks do not count. With a minimum of 30, a
    // text of 29 characters waits for more chunks or for finalize.
    if (utils::utf8_length(text) < member_.min_first_send) co_return;
    co_await send_first(text);
    co_return;
  }
  co_await edit_current(text, false);
}

asio::awaitable<void> ReplyStreamer::update_draft(const std::string& text) {
  // Drawn once and then kept, so that later updates change the same draft bubble.
  if (!draft_id_) draft_id_ = draw_draft_id();
  if (!window_open(*member_.draft_throttle)) co_return;
  // C++ forbids co_await inside a catch handler. The error text is therefore carried out of it,
  // and the fallback runs after the block; the other methods here use the same pattern.
  std::string failure;
  try {
    co_await ops_.draft(*draft_id_, text);
    stamp();
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  spdlog::warn("Draft update failed, sending a message instead: {}", failure);
  draft_failed_ = true;
  // Skips the minimum length, since the user has already seen this text as a draft. Later pushes
  // then edit the message sent here.
  co_await send_first(text);
}

asio::awaitable<bool> ReplyStreamer::send_new(const std::string& text) {
  std::string failure;
  try {
    auto id = co_await ops_.send(text);
    current_ = id;
    message_ids_.push_back(std::move(id));
    stamp();
    co_return true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  spdlog::warn("Reply send failed: {}", failure);
  co_return false;
}

asio::awaitable<void> ReplyStreamer::send_first(const std::string& text) {
  if (utils::utf8_length(text) > member_.max_length) {
    co_await send_overflow(text);
    co_return;
  }
  const bool sent = co_await send_new(text);
  // Without a first message there is nothing to edit, so streaming ends, and finalize will return
  // the reply without sending it.
  if (!sent) dead_ = true;
}

// forced marks the final delivery. While streaming, a failed edit may be dropped because the next
// one carries the whole text again; the final text has no successor and falls back to a new
// message.
asio::awaitable<void> ReplyStreamer::edit_current(const std::string& text, bool forced) {
  if (!current_ || dead_) co_return;
  if (utils::utf8_length(text) > member_.max_length) {
    if (forced) {
      co_await send_overflow(text);
      co_return;
    }
    try {
      // While streaming, a text over the limit is shown only as a shortened preview; finalize
      // later delivers it in full.
      co_await ops_.edit(*current_, ellipsised(text, member_.max_length));
      stamp();
    } catch (const std::exception&) {
    }
    co_return;
  }
  std::string failure;
  try {
    co_await ops_.edit(*current_, text);
    stamp();
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  const auto lower = halvo::text::ascii_lower(failure);
  if (lower.find(member_.gone_text) != std::string::npos) {
    spdlog::info("Reply message was deleted; streaming stops");
    dead_ = true;
    co_return;
  }
  // The platform refuses an edit that changes nothing, which happens when finalize repeats the
  // last text pushed. The message is already right, so this is not treated as a failure.
  if (lower.find("message is not modified") != std::string::npos) co_return;
  spdlog::warn("Reply edit failed: {}", failure);
  if (!forced) co_return;
  try {
    auto id = co_await ops_.send(text);
    message_ids_.push_back(std::move(id));
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> ReplyStreamer::send_overflow(const std::string& text) {
  const auto pieces = split_reply(text, member_.max_length);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) co_await net::sleep_for(streamer_timings().sleep, member_.overflow_pause);
    // The first piece takes the place of the message already on screen and the others follow as
    // new ones. If that edit fails, the piece is sent as a new message instead.
    if (i == 0 && current_) {
      bool edited = false;
      try {
        co_await ops_.edit(*current_, pieces[0]);
        stamp();
        edited = true;
      } catch (const std::exception&) {
      }
      if (!edited) {
        try {
          auto id = co_await ops_.send(pieces[0]);
          message_ids_.push_back(std::move(id));
        } catch (const std::exception&) {
        }
      }
      continue;
    }
    const bool sent = co_await send_new(pieces[i]);
    // Stops at a failed piece, so that no later one arrives after a gap in the text.
    if (!sent) break;
  }
}

asio::awaitable<std::string> ReplyStreamer::finalize() {
  std::string reply = clean_reply(buffer_, member_.full_cleaning);
  if (reply.empty()) reply = std::string(utils::texts::kNoResponse);
  // Checked only after cleaning, so the caller receives the full reply even when nothing more can
  // be sent.
  if (dead_) co_return reply;
  // A draft is only a preview, so the reply still has to be sent as a real message.
  if (draft_mode_ && !draft_failed_) {
    if (utils::utf8_length(reply) > member_.max_length) {
      co_await send_overflow(reply);
    } else {
      std::string failure;
      try {
        auto id = co_await ops_.send(reply);
        current_ = id;
        message_ids_.push_back(std::move(id));
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) spdlog::warn("final send failed: {}", failure);
    }
    co_return reply;
  }
  if (!current_) {
    // Reached by replies too short for push to send, for instance one of 12 characters.
    co_await send_first(reply);
    co_return reply;
  }
  co_await edit_current(reply, true);
  co_return reply;
}

ReplyStreamer telegram_draft_streamer(std::string chat_id, std::string chat_type) {
  StreamerOps ops;
  // The captures of a coroutine lambda live in the closure, not in the coroutine's frame. The
  // streamer owns the closure through ops_ and must therefore outlive any operation in progress.
  ops.send = [chat_id](std::string text) -> asio::awaitable<std::string> {
    auto m = co_await telegram::send_telegram_message(chat_id, std::move(text));
    const auto* id = m.if_contains("message_id");
    co_return id && id->is_int64() ? std::to_string(id->as_int64()) : std::string();
  };
  ops.edit = [chat_id](std::string id, std::string text) -> asio::awaitable<void> {
    // stoll throws if the id is not a number; the exception surfaces at the engine's co_await and
    // is handled like a refused edit.
    co_await telegram::edit_message_text(chat_id, std::stoll(id), std::move(text));
  };
  ops.draft = [chat_id](std::int64_t draft_id, std::string text) -> asio::awaitable<void> {
    co_await telegram::send_message_draft(chat_id, draft_id, std::move(text));
  };
  return ReplyStreamer(telegram_member(), std::move(ops), chat_type == "private");
}

ReplyStreamer discord_draft_streamer(std::string channel_id) {
  StreamerOps ops;
  ops.send = [channel_id](std::string text) -> asio::awaitable<std::string> {
    auto m = co_await discord::send_discord_message(channel_id, std::move(text));
    // Discord writes ids as JSON strings, unlike the integers of Telegram, so no conversion is
    // needed here or in the edit.
    const auto* id = m.if_contains("id");
    co_return id && id->is_string() ? std::string(id->as_string()) : std::string();
  };
  ops.edit = [channel_id](std::string id, std::string text) -> asio::awaitable<void> {
    co_await discord::edit_discord_message(channel_id, std::move(id), std::move(text));
  };
  return ReplyStreamer(discord_member(), std::move(ops), false);
}

}  // namespace vexo::integrations
