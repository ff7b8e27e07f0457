// Small operations that many routers share: the application's identity, loop-back headers, the
// organisation/user requirements of cloud-backed routes and a few text and JSON helpers.
#pragma once

#include "net/http.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/cloud_json.h"
#include "vexo/utils/utf8.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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
// The cloud-database client; HttpError 503 "Halvo not connected" when it is not available.
std::shared_ptr<llm::CloudDbClient> require_connected();
// (organisation id, user id) of the signed-in account. HttpError 401 "Halvo auth required (no
// org)" when no organisation resolves, 401 "Halvo auth required (no user)" without a user id;
// other failures of the organisation lookup pass to the caller.
net::awaitable<std::pair<std::string, std::string>> require_org_and_user();
// (client, organisation id). HttpError 503 "Halvo not connected" when the client is not
// available, 503 "No organization found" without an organisation.
net::awaitable<std::pair<std::shared_ptr<llm::CloudDbClient>, std::string>> require_org();

// The first `n` code points of `text`, for error details and log lines.
inline std::string text_head(std::string_view text, std::size_t n) {
  return std::string(utils::utf8_prefix(text, n));
}

// A member of `o`, or null when `o` has none of that name.
inline boost::json::value member_or_null(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? *v : boost::json::value(nullptr);
}

// `s` as a JSON text, or null when it is empty.
inline boost::json::value text_or_null(std::string s) {
  return s.empty() ? boost::json::value(nullptr) : boost::json::value(std::move(s));
}

// Current UTC time as ISO 8601 with microseconds and the offset "+00:00" (the cloud rows' form).
using llm::cloud_json::utc_now_iso;

}  // namespace vexo
