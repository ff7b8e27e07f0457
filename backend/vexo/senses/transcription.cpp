/*
 * Builds the transcription_update message and sends it to the windows through the event hub. The
 * broadcast logs first, then builds the message and hands it over, so the log shows an attempt
 * even when sending fails.
 */
#include "vexo/senses/transcription.h"

#include <spdlog/spdlog.h>

#include "vexo/database/db_time.h"
#include "vexo/hub/connection_manager.h"

namespace vexo::senses {

std::string iso_utc(std::chrono::system_clock::time_point ts) {
  // Floors to whole microseconds, so finer clock ticks are dropped and never rounded up: 1.9 µs
  // becomes 1 µs.
  return database::to_iso8601(std::chrono::floor<std::chrono::microseconds>(ts));
}

boost::json::object transcription_update(const std::string& text, bool is_final,
                                         std::chrono::system_clock::time_point ts,
                                         const std::string& source,
                                         const std::optional<std::string>& recap_id) {
  boost::json::object msg;
  msg["type"] = "transcription_update";
  msg["text"] = text;
  msg["is_final"] = is_final;
  msg["timestamp"] = iso_utc(ts);
  msg["source"] = source;
  // The key is present either way, so a reader can tell "no recap" by null without testing for a
  // missing field.
  if (recap_id) {
    msg["recap_id"] = *recap_id;
  } else {
    msg["recap_id"] = nullptr;
  }
  return msg;
}

void broadcast_transcription_update(const std::string& text, bool is_final,
                                    std::chrono::system_clock::time_point ts,
                                    const std::string& source,
                                    const std::optional<std::string>& recap_id) {
  // The try also covers the logging and the building of the message, so a failure in any of them
  // ends as a warning and does not interrupt the caller.
  try {
    auto& hub = ws_manager();
    const auto windows = hub.active_connections.size();
    // The figure for chars is the length in bytes, so "é" in UTF-8 counts as 2.
    spdlog::info("📢 transcription_update final={} source={} recap_id={} windows={} chars={}",
                 is_final, source, recap_id.value_or("None"), windows, text.size());
    spdlog::debug("📢 transcription_update text: {}", text);
    if (windows == 0) {
      spdlog::warn("📢 No /ws clients connected — transcription will not reach the frontend");
    }
    hub.broadcast(transcription_update(text, is_final, ts, source, recap_id));
  } catch (const std::exception& e) {
    spdlog::warn("Failed to broadcast transcription: {}", e.what());
  }
}

}  // namespace vexo::senses
