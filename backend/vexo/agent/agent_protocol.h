// The agent protocol: a manifest that lets another program on this machine discover the
// assistant, the key check of its action route, and the five actions it offers (chat, web
// search, status, alarms, time).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace vexo::agent_protocol {

inline constexpr const char* kAgentDescription =
    "Zarel \xE2\x80\x94 Local AI Agent with Full Computer Control";
inline constexpr const char* kAgentVersion = "1.0.0";

// The manifest as the settings and the soul file give it now.
boost::json::object build_manifest();
// The manifest built on the first call, for the rest of the process's life.
const boost::json::object& manifest();

// A refusal of the action route: status and detail.
struct Refusal {
  int status;
  std::string detail;
};
// Checks the Authorization header against the AGENT_API_KEY setting (nothing to check when it
// is empty): 401 without "Bearer ", 403 for another key.
std::optional<Refusal> verify_agent_auth(std::optional<std::string_view> authorization);

// Runs one action; every failure is an answer with `success` false.
boost::asio::awaitable<boost::json::object> execute_action(const std::string& action,
                                                           const boost::json::object& parameters);

// {utc, local, timezone, timezone_offset} of `now` in the C library's local zone.
boost::json::object time_info(std::chrono::system_clock::time_point now);
// {name, version, status "online", timestamp} of the status route.
boost::json::object status_info();

}  // namespace vexo::agent_protocol
