/*
 * Sends requests to the cloud database for the account and works out which organisation they
 * belong to. The verb helpers fill a Call and hand it to send, which picks a token, retries after
 * a 401 and throws when the final answer is a failure; decode then turns the body into JSON. The
 * chosen organisation is cached in the client and an explicit switch is also stored in appsetting,
 * while ids read from a local database sit in process-wide storage. forget_cloud_state clears the
 * in-memory parts together and leaves the stored choice alone.
 */
#include "vexo/llm/cloud_db_client.h"

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <ctime>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/database/settings_db.h"
#include "vexo/llm/cloud_json.h"
#include "vexo/llm/cloud_texts.h"
#include "vexo/llm/proxy.h"

namespace vexo::llm {

namespace cloud_json {

// Numbers and booleans become text, so an id of 42 reads as "42". Null, arrays and objects give an
// empty text, which callers treat as a missing value.
std::string text_of(const json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  if (v.is_double()) return json::serialize(v);
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  return {};
}

std::optional<json::object> first_row(const json::array& rows) {
  if (rows.empty() || !rows.front().is_object()) return std::nullopt;
  return rows.front().as_object();
}

std::string utc_now_iso() {
  using namespace std::chrono;
  const auto now = net::system_now();
  const auto secs = time_point_cast<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[64];
  // The zero padding matters: 250 microseconds past the second has to print as ".000250", since
  // ".250" would mean a quarter of a second.
  std::snprintf(out, sizeof out, "%s.%06lld+00:00", date, static_cast<long long>(micros));
  return out;
}

std::string brief(const json::value& v) {
  std::string s = json::serialize(v);
  if (s.size() > 200) s = s.substr(0, 200) + "...";
  return s;
}

}  // namespace cloud_json

using cloud_json::table;
using cloud_json::text;

namespace {

LocalIds& local_ids_storage() {
  static LocalIds ids;
  return ids;
}

// The service's own message from a PostgREST or storage error body, kept short.
std::string service_message(const net::ClientResponse& res) {
  // A body that is not JSON must not hide the HTTP failure being reported, so the exception is
  // swallowed and the caller's message goes out with the status alone. Otherwise the first
  // non-empty key in the listed order wins.
  try {
    const auto body = res.json();
    if (body.is_object()) {
      for (const char* key : {"message", "error_description", "error"}) {
        auto m = text(body.as_object(), key);
        if (!m.empty()) return m.substr(0, 300);
      }
    }
  } catch (const std::exception&) {
  }
  return {};
}

json::value decode(const net::ClientResponse& res) {
  // A successful reply may have no body; it becomes JSON null instead of a parse error. Passed to
  // _as_list, that null gives a warning and an empty list.
  if (res.body.empty()) return nullptr;
  boost::system::error_code ec;
  auto v = json::parse(res.body, ec);
  if (ec) throw std::runtime_error("Cloud database reply is not JSON");
  return v;
}

}  // namespace

// Trailing slashes are removed because request paths are appended to this text as they are.
std::string supabase_base_url() {
  std::string s = config::settings().HALVO_SUPABASE_URL;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The answer changes behaviour in several places: a local database counts as available without a
// sign-in, may get a retry with the anon key after a 401, and lets organisation and user ids be
// read from its rows.
bool is_local_database() {
  const std::string url = halvo::text::ascii_lower(config::settings().HALVO_SUPABASE_URL);
  return url.find("localhost") != std::string::npos || url.find("127.0.0.1") != std::string::npos;
}

const LocalIds& local_ids() { return local_ids_storage(); }
void forget_local_ids() { local_ids_storage() = LocalIds{}; }

std::string read_active_org_setting() {
  auto session = database::get_session();
  auto stmt = session.prepare("SELECT value FROM appsetting WHERE key = ?");
  stmt.bind(1, kActiveOrgKey);
  // A missing row and a stored empty text look the same to the caller: no organisation has been
  // chosen.
  return stmt.step() ? stmt.column_text(0) : std::string();
}

void write_active_org_setting(const std::string& org_id) {
  auto session = database::get_session();
  auto stmt = session.prepare(
      "INSERT INTO appsetting (key, value) VALUES (?, ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  stmt.bind(1, kActiveOrgKey).bind(2, org_id);
  stmt.run();
  session.commit();
}

CloudDbClient::CloudDbClient(HalvoAuthClient& auth) : auth_(auth) {}

bool CloudDbClient::is_available() const {
  if (config::settings().HALVO_SUPABASE_URL.empty()) return false;
  return auth_.is_authenticated() || is_local_database();
}

json::object CloudDbClient::get_account_info() const {
  return json::object{
      {"user_id", auth_.user_id()}, {"username", auth_.username()}, {"email", auth_.email()}};
}

// ---- Requests ----

net::awaitable<net::ClientResponse> CloudDbClient::send_once(const Call& call,
                                                           const std::string& bearer) {
  const auto& anon = config::settings().HALVO_SUPABASE_ANON_KEY;
  net::ClientRequest req;
  req.method = call.method;
  req.url = net::with_query(supabase_base_url() + call.path, call.query);
  // The anon key goes into this header whichever bearer is used; between attempts only the
  // Authorization header differs.
  req.headers.set("apikey", anon);
  req.headers.set("Content-Type", call.content_type);
  if (call.prefer) req.headers.set("Prefer", *call.prefer);
  req.headers.set("Authorization", "Bearer " + bearer);
  // Copied rather than moved, because send may pass the same Call here up to three times.
  if (call.body) req.body = *call.body;
  req.timeout = call.timeout;
  co_return co_await net::http_client().fetch(std::move(req));
}

// Uses the current JWT, or the anon key when there is none. After a 401 it refreshes the JWT and
// resends once if that brought a token. With full_recovery set, a remaining 401 leads to an anon
// attempt on a local database and, if that is refused too, to the token clean-up. A final status
// that is not a success is thrown as CloudRequestError.
net::awaitable<net::ClientResponse> CloudDbClient::send(Call call) {
  const std::string anon = config::settings().HALVO_SUPABASE_ANON_KEY;
  const auto jwt = co_await auth_.ensure_supabase_token();
  auto res = co_await send_once(call, jwt ? *jwt : anon);
  if (res.status == 401) {
    if (auto fresh = co_await auth_.refresh_supabase_token()) {
      res = co_await send_once(call, *fresh);
    }
    if (call.full_recovery) {
      if (res.status == 401 && is_local_database()) res = co_await send_once(call, anon);
      // The clean-up does not resend anything, so this call still ends in an error with status
      // 401; tokens it renews only help later calls.
      if (res.status == 401) co_await handle_persistent_401();
    }
  }
  if (!res.ok()) {
    std::string message = "Cloud database " + call.method + " " + call.path + " failed: HTTP " +
                          std::to_string(res.status);
    if (auto m = service_message(res); !m.empty()) message += " (" + m + ")";
    throw CloudRequestError(res.status, message);
  }
  co_return res;
}

net::awaitable<void> CloudDbClient::handle_persistent_401() {
  spdlog::warn("{}", texts::kPersistent401);
  auth_.clear_supabase_tokens();
  // The next get_org_id has to ask again, since the cached organisation was found with the tokens
  // just dropped.
  org_id_.reset();
  // Clearing the Supabase tokens leaves the account's own sign-in in place, and with that a new
  // JWT can still be requested.
  if (auth_.is_authenticated()) {
    // A failure here is only logged, so that send goes on to report the original 401 instead of
    // this secondary error.
    try {
      co_await auth_.refresh_all_tokens(true);
    } catch (const std::exception& e) {
      spdlog::warn("Forced token refresh after a persistent 401 failed: {}", e.what());
    }
  }
}

net::awaitable<json::value> CloudDbClient::_sb_get(std::string path, Query query) {
  Call call;
  call.path = std::move(path);
  call.query = std::move(query);
  co_return decode(co_await send(std::move(call)));
}

net::awaitable<json::value> CloudDbClient::_sb_post(std::string path, json::value body) {
  Call call;
  call.method = "POST";
  call.path = std::move(path);
  // A null body is sent as an empty object, so the request carries "{}" and not "null".
  call.body = json::serialize(body.is_null() ? json::value(json::object{}) : body);
  co_return decode(co_await send(std::move(call)));
}

net::awaitable<json::value> CloudDbClient::_sb_patch(std::string path, json::value body,
                                                   Query query) {
  Call call;
  call.method = "PATCH";
  call.path = std::move(path);
  call.query = std::move(query);
  call.body = json::serialize(body);
  co_return decode(co_await send(std::move(call)));
}

net::awaitable<json::value> CloudDbClient::_sb_delete(std::string path, Query query) {
  Call call;
  call.method = "DELETE";
  call.path = std::move(path);
  call.query = std::move(query);
  co_return decode(co_await send(std::move(call)));
}

net::awaitable<json::value> CloudDbClient::_sb_upsert(std::string path, json::value body,
                                                    std::string on_conflict) {
  Call call;
  call.method = "POST";
  call.path = std::move(path);
  call.query = {{"on_conflict", std::move(on_conflict)}};
  call.body = json::serialize(body);
  // Asks PostgREST to update rows that collide on the on_conflict columns instead of refusing
  // them, and to return the resulting rows.
  call.prefer = "return=representation,resolution=merge-duplicates";
  co_return decode(co_await send(std::move(call)));
}

// A reply of another shape, such as an error object or null, is logged in shortened form and
// treated as no rows, so callers can loop without checking the type.
json::array CloudDbClient::_as_list(const json::value& result, std::string_view context) {
  if (result.is_array()) return result.as_array();
  spdlog::warn(fmt::runtime(texts::kExpectedList), context, cloud_json::brief(result));
  return {};
}

// ---- Users and organisations ----

net::awaitable<void> CloudDbClient::resolve_local_ids() {
  // The reference stays valid across the awaits below, because forget_local_ids assigns a fresh
  // value to the same static object and does not replace the object.
  auto& ids = local_ids_storage();
  // Only a complete pair ends the search; while either id is missing, each call queries again.
  if (ids.org_id && ids.user_id) co_return;
  try {
    // Returns whether there was a row, not whether it held ids. An app_chat row with empty ids
    // therefore still prevents the memberships lookup. Empty values do not overwrite ids found
    // earlier.
    auto take = [&](const json::array& rows, std::string_view org_key) {
      const auto row = cloud_json::first_row(rows);
      if (!row) return false;
      if (auto org = cloud_json::member_text(*row, org_key); !org.empty()) ids.org_id = org;
      if (auto user = cloud_json::member_text(*row, "user_id"); !user.empty()) ids.user_id = user;
      return true;
    };
    Query params{{"select", "org_uuid,user_id"}, {"limit", "1"}};
    const auto chats = _as_list(co_await _sb_get(table("app_chat"), std::move(params)), "app_chat");
    if (!take(chats, "org_uuid")) {
      Query params2{{"select", "account_id,user_id"}, {"limit", "1"}};
      const auto memberships =
          _as_list(co_await _sb_get(table("accounts_memberships"), std::move(params2)),
                   "accounts_memberships");
      take(memberships, "account_id");
    }
  } catch (const std::exception& e) {
    spdlog::warn("Could not read the local organisation and user: {}", e.what());
  }
}

// The signed-in account's id comes first. Only a local database may supply one from its rows;
// elsewhere the result is empty, as it is when the local lookup finds nothing.
net::awaitable<std::string> CloudDbClient::request_user_id() {
  if (!auth_.user_id().empty()) co_return auth_.user_id();
  if (!is_local_database()) co_return std::string();
  co_await resolve_local_ids();
  co_return local_ids().user_id.value_or("");
}

// Answers from the cache when it can. Otherwise it gathers the organisations the user belongs to
// and prefers the stored choice among them. A local database that refuses the request or lists
// none falls back to ids found in its rows; a remote one gives nothing.
net::awaitable<std::optional<std::string>> CloudDbClient::get_org_id() {
  if (org_id_) co_return org_id_;
  const bool local = is_local_database();
  json::array teams;
  std::optional<json::object> personal;
  bool refused = false;  // a 401 that survived the recovery
  try {
    teams = co_await get_organizations();
    personal = co_await get_profile();
  } catch (const CloudRequestError& e) {
    // Only a 401 is handled here; other failures reach the caller, and nothing is cached.
    if (e.status() != 401) throw;
    refused = true;
  }
  // C++ does not allow co_await inside a catch handler, so the handler only sets the flag and the
  // lookup runs here.
  if (refused) {
    if (!local) co_return std::nullopt;
    co_await resolve_local_ids();
    if (local_ids().org_id) org_id_ = local_ids().org_id;
    co_return org_id_;
  }
  // The order matters, as the front entry is the fallback: teams go in first and the personal
  // account last. With teams A and B and personal account P, a stored B is used, while a stored X
  // is not in the list and gives A.
  std::vector<std::string> ids;
  for (const auto& t : teams) {
    if (t.is_object()) {
      if (auto id = text(t.as_object(), "id"); !id.empty()) ids.push_back(id);
    }
  }
  std::string personal_id = personal ? text(*personal, "id") : std::string();
  if (!personal_id.empty()) ids.push_back(personal_id);

  if (ids.empty()) {
    if (!local) co_return std::nullopt;
    co_await resolve_local_ids();
    if (local_ids().org_id) org_id_ = local_ids().org_id;
    co_return org_id_;
  }
  std::string stored;
  // Failing to read the setting counts as having no stored choice, so a database error does not
  // block the request.
  try {
    stored = read_active_org_setting();
  } catch (const std::exception& e) {
    spdlog::warn("Could not read the stored organisation choice: {}", e.what());
  }
  // The stored choice is checked against the current list because the user may have left that
  // organisation since. When the fallback is taken, it is cached but not written, so the stored
  // choice counts again if the membership returns.
  if (!stored.empty() && std::find(ids.begin(), ids.end(), stored) != ids.end()) {
    org_id_ = stored;
  } else {
    org_id_ = ids.front();  // the first team, else the personal account
  }
  co_return org_id_;
}

// Checks the target against freshly fetched lists and throws before the cache or the setting
// changes. An empty id matches nothing and is refused like an unknown one.
net::awaitable<void> CloudDbClient::switch_org(std::string org_id) {
  const auto teams = co_await get_organizations();
  const auto personal = co_await get_profile();
  bool member = personal && !org_id.empty() && text(*personal, "id") == org_id;
  for (const auto& t : teams) {
    if (t.is_object() && !org_id.empty() && text(t.as_object(), "id") == org_id) member = true;
  }
  if (!member) throw NotMemberError(fmt::format(fmt::runtime(texts::kNotMember), org_id));
  org_id_ = org_id;
  write_active_org_setting(org_id);
}

// ---- The process-wide client ----

namespace {

// Returns a reference to the one shared pointer, so the functions below can fill it on demand and
// reset it.
std::shared_ptr<CloudDbClient>& process_client() {
  static std::shared_ptr<CloudDbClient> client;
  return client;
}

}  // namespace

// Callers share ownership: a request still running when the client is dropped can keep its own
// copy alive, while the next call here creates a new client without the old organisation id.
std::shared_ptr<CloudDbClient> cloud_db_client() {
  auto& client = process_client();
  if (!client) client = std::make_shared<CloudDbClient>();
  return client;
}

void drop_cloud_db_client() { process_client().reset(); }

// These caches belong to one account and have to go together; a leftover id or client could carry
// the previous user's organisation into the next sign-in.
void forget_cloud_state() {
  clear_proxy_caches();
  forget_local_ids();
  drop_cloud_db_client();
}

}  // namespace vexo::llm
