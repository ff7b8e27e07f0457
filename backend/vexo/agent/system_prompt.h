// The system prompt of every model call of a turn, rebuilt from live sources each turn.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "vexo/agent/agent_context.h"

namespace vexo {

inline constexpr const char* kPersonaHeading = "# 🫀 JE SUIS VEXO — L'Ordinateur Vivant";
inline constexpr const char* kRulesHeading = "## ⚡ RÈGLES FONDAMENTALES";

// `history` is the past-conversations text, `project_block` the active-project block; either
// may be empty. A prompt section whose source fails is left out.
boost::asio::awaitable<std::string> build_system_prompt(AgentContext& ctx, const std::string& history,
                                                        const std::string& project_block);

std::string build_capability_catalog();
// "## ⏰ 15:04 — mercredi 16 décembre 2026, 15:04:05 CET (UTC+01:00)" for the local time now.
std::string format_time_heading();

}  // namespace vexo
