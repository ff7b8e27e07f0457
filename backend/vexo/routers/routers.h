// Every router of the backend. Each returns its router with its prefix; the application
// registers them in the order of kRouterTable.
#pragma once

#include "net/router.h"

#include <array>

namespace vexo::routers {

// Declares the factory functions of the backend's routers and lists them, with a name each, in one
// compile-time table. The application walks kRouterTable and calls each entry's make to get a
// router, so a factory that is declared but has no row is not registered. The order of the
// declarations has no effect on matching; the order of the rows does. A new router needs its
// declaration here, a definition in namespace vexo::routers, a row at the right place and a higher
// array size.
net::Router actions_router();
net::Router agent_router();
net::Router agents_router();
net::Router autopilot_router();
net::Router applications_router();
net::Router health_router();
net::Router hooks_router();
net::Router backup_router();
net::Router project_data_router();
net::Router artifacts_router();
net::Router chat_router();
net::Router coding_router();
net::Router computer_scan_router();
net::Router contexts_router();
net::Router conversations_router();
net::Router deploy_router();
net::Router documents_router();
net::Router explore_router();
net::Router settings_router();
net::Router skills_router();
net::Router tasks_router();
net::Router recurring_tasks_router();
net::Router tools_router();
net::Router webhook_router();
net::Router senses_router();
net::Router soul_router();
net::Router messaging_router();
net::Router auth_router();
net::Router contacts_router();
net::Router dependencies_router();
net::Router deep_memory_router();
net::Router docs_router();
net::Router integrations_router();
net::Router organisation_router();
net::Router permissions_router();
net::Router phone_analyze_router();
net::Router phone_inbound_router();
net::Router preview_router();
net::Router youtube_music_router();
net::Router discord_router();
net::Router telegram_router();
net::Router transcribe_router();
net::Router tts_router();
net::Router twilio_sms_router();
net::Router twilio_voice_router();
net::Router mcp_router();
net::Router snapshots_router();
net::Router bluebubbles_router();
net::Router recap_router();
net::Router recap_ws_router();
net::Router notes_router();
net::Router ws_router();

// One row of the table. It holds plain pointers, so the whole table is a constant and no router
// exists until make is called. The array size is written by hand: with 52 rows and a size of 52
// each slot is filled, a 53rd row without a new size does not compile, and a size of 53 with 52
// rows compiles but leaves a last entry whose name and make are both null.
struct RouterEntry {
  // Points to a string literal in the table, so it needs no owner and stays valid for the whole
  // run.
  const char* name;
  // Returns a new router by value at each call, so the caller owns the result.
  net::Router (*make)();
};

// Registration order matters: routes are matched in this order, then in declaration order.
inline constexpr std::array<RouterEntry, 52> kRouterTable = {{
    {"actions", &actions_router},
    {"agent", &agent_router},
    {"agents", &agents_router},
    {"autopilot", &autopilot_router},
    {"applications", &applications_router},
    {"health", &health_router},
    {"hooks", &hooks_router},
    {"backup", &backup_router},
    {"project_data", &project_data_router},
    {"artifacts", &artifacts_router},
    {"chat", &chat_router},
    {"coding", &coding_router},
    {"computer_scan", &computer_scan_router},
    {"contexts", &contexts_router},
    {"conversations", &conversations_router},
    {"deploy", &deploy_router},
    {"documents", &documents_router},
    {"explore", &explore_router},
    {"settings", &settings_router},
    {"skills", &skills_router},
    {"tasks", &tasks_router},
    {"recurring_tasks", &recurring_tasks_router},
    {"tools", &tools_router},
    {"webhook", &webhook_router},
    {"senses", &senses_router},
    {"soul", &soul_router},
    {"messaging", &messaging_router},
    {"auth", &auth_router},
    {"contacts", &contacts_router},
    {"dependencies", &dependencies_router},
    {"deep_memory", &deep_memory_router},
    {"docs", &docs_router},
    {"integrations", &integrations_router},
    {"organisation", &organisation_router},
    {"permissions", &permissions_router},
    {"phone_analyze", &phone_analyze_router},
    {"phone_inbound", &phone_inbound_router},
    {"preview", &preview_router},
    {"youtube_music", &youtube_music_router},
    {"discord", &discord_router},
    {"telegram", &telegram_router},
    {"transcribe", &transcribe_router},
    {"tts", &tts_router},
    {"twilio_sms", &twilio_sms_router},
    {"twilio_voice", &twilio_voice_router},
    {"mcp", &mcp_router},
    {"snapshots", &snapshots_router},
    {"bluebubbles", &bluebubbles_router},
    {"recap", &recap_router},
    {"recap_ws", &recap_ws_router},
    {"notes", &notes_router},
    {"ws", &ws_router},
}};

}  // namespace vexo::routers
