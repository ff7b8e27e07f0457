// The one way a transcript reaches the windows: `transcription_update` on the event hub.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace vexo::senses {

// {"type":"transcription_update", text, is_final, timestamp, source, recap_id (null when none)}.
boost::json::object transcription_update(const std::string& text, bool is_final,
                                         std::chrono::system_clock::time_point ts,
                                         const std::string& source,
                                         const std::optional<std::string>& recap_id);

// Broadcasts one transcription_update to every connected window. Logs the flags at info level
// (the text itself only at debug: transcripts are the user's calls); warns when no window is
// connected and broadcasts all the same. Never throws.
void broadcast_transcription_update(const std::string& text, bool is_final,
                                    std::chrono::system_clock::time_point ts,
                                    const std::string& source = "me",
                                    const std::optional<std::string>& recap_id = std::nullopt);

// UTC ISO 8601 with microseconds and "+00:00" ("2026-01-02T03:04:05.000006+00:00").
std::string iso_utc(std::chrono::system_clock::time_point ts);

}  // namespace vexo::senses
