// The meeting ids that both programs accept: the desktop program names the recording after one
// and streams it to the backend, which copies it into every transcript.
#pragma once

#include <cstddef>
#include <string_view>

namespace halvo {

inline constexpr std::size_t kMaxMeetingIdLength = 128;

// Letters, digits, '-' and '_', one to kMaxMeetingIdLength characters.
constexpr bool valid_meeting_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxMeetingIdLength) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace halvo
