// Small operations that many routers share: the application's identity, loop-back headers and
// the organisation/user requirements of cloud-backed routes.
#pragma once

#include "net/http.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/cloud_json.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace vexo {

inline constexpr const char* kAppTitle = "Halvo Zadaz";
inline constexpr const char* kAppDescription =
    "Desktop call listener \u2014 captures system audio and surfaces a per-call assistant";
inline constexpr const char* kAppVersion = "1.0.0";

// The per-launch token header for calls the backend makes to its own HTTP API; empty when the
// backend runs without a token.
std::map<std::string, std::string> local_auth_headers();

// The process-wide cloud-database client (the one cloud_db_client returns). Hold the
// pointer across awaits.
std::shared_ptr<llm::CloudDbClient> get_cloud_db_client();
// (organisation id, user id) of the signed-in account. HttpError 401 "Halvo auth required (no
// org)" when no organisation resolves, 401 "Halvo auth required (no user)" without a user id;
// other failures of the organisation lookup pass to the caller.
net::awaitable<std::pair<std::string, std::string>> require_org_and_user();
// (client, organisation id). HttpError 503 "Halvo not connected" when the client is not
// available, 503 "No organization found" without an organisation.
net::awaitable<std::pair<std::shared_ptr<llm::CloudDbClient>, std::string>> require_org();

// Current UTC time as ISO 8601 with microseconds and the offset "+00:00" (the cloud rows' form).
using llm::cloud_json::utc_now_iso;

}  // namespace vexo
