// The running state of one conversation, as the session table and the sequence routes see it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/json/array.hpp>

#include "vexo/agent/profiles.h"

namespace vexo {

inline constexpr const char* kDefaultAgentName = "Zarel";

struct AgentContext {
  std::string sequence_id;
  // Local time with its UTC offset at creation ("2026-03-01T09:15:02.123456+01:00").
  std::string current_time;
  std::string agent_name = kDefaultAgentName;
  std::optional<AgentProfile> profile;
  // UTC; set at creation and on each resume through get_or_create_session.
  std::chrono::system_clock::time_point last_active;
  boost::json::array messages;
  bool is_paused = false;
};

// `t` as local time with its offset, ISO 8601 with microseconds when not zero.
std::string local_iso_time(std::chrono::system_clock::time_point t);
// `t` in UTC, ISO 8601 with microseconds when not zero: "2026-03-01T08:15:02.123456+00:00".
std::string utc_iso_time(std::chrono::system_clock::time_point t);

}  // namespace vexo
