/*
 * Resolves the cloud client, organisation and user that a route needs, and turns each missing
 * piece into an HttpError. require_org goes through require_connected, so an unavailable client is
 * refused before the organisation lookup, while require_org_and_user goes straight to the lookup
 * and answers 401 instead of 503. Both treat a missing and an empty organisation id alike.
 */
#include "vexo/routers/common.h"

#include "net/runtime.h"

#include <cstdlib>
#include <ctime>
#include "text/text.h"

namespace vexo {

namespace {

}  // namespace

std::map<std::string, std::string> local_auth_headers() {
  const char* raw = std::getenv("HALVO_PHONE_BACKEND_TOKEN");
  // The fallback to "" matters because text cannot be built from the null pointer that getenv
  // returns for an unset variable.
  std::string token = halvo::text::trimmed(raw ? raw : "");
  if (token.empty()) return {};
  return {{"X-Halvo-Zadaz-Token", token}};
}

std::shared_ptr<llm::CloudDbClient> get_cloud_db_client() { return llm::cloud_db_client(); }

std::shared_ptr<llm::CloudDbClient> require_connected() {
  auto client = get_cloud_db_client();
  if (!client->is_available()) throw net::HttpError(503, "Halvo not connected");
  return client;
}

net::awaitable<std::pair<std::string, std::string>> require_org_and_user() {
  auto client = get_cloud_db_client();
  const auto org = co_await client->get_org_id();
  if (!org || org->empty()) throw net::HttpError(401, "Halvo auth required (no org)");
  const std::string user = llm::get_halvo_auth_client().user_id();
  if (user.empty()) throw net::HttpError(401, "Halvo auth required (no user)");
  co_return std::pair{*org, user};
}

net::awaitable<std::pair<std::shared_ptr<llm::CloudDbClient>, std::string>> require_org() {
  auto client = require_connected();
  const auto org = co_await client->get_org_id();
  if (!org || org->empty()) throw net::HttpError(503, "No organization found");
  co_return std::pair{client, *org};
}

}  // namespace vexo
