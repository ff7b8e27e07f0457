// Operations on the account tables, pictures, credits, account memory, integrations, worker
// settings and notifications.
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <boost/json/serialize.hpp>

#include <array>

#include "vexo/config/settings.h"
#include "vexo/llm/cloud_json.h"
#include "vexo/llm/cloud_texts.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/postgrest_filters.h"

namespace vexo::llm {

using cloud_json::rpc;
using cloud_json::table;
using cloud_json::text;

namespace {

// Sits between the base address and the bucket name in a public picture address. write_picture
// builds addresses with it and remove_picture searches for it, so both must keep using the same
// text.
constexpr std::string_view kPublicMarker = "/storage/v1/object/public/";

// Picks out the one kind of account row that stands for a person, by its primary owner. The
// account's own id is not needed here, which is why callers pass the user id.
Query personal_filters(const std::string& user) {
  return {{"is_personal_account", "eq.true"}, {"primary_owner_user_id", filters::eq(user)}};
}

// The second condition matters as much as the id: given the id of a personal account, these
// filters match no row, so the organisation updates and the delete below cannot touch one.
Query team_filters(const std::string& org) {
  return {{"id", filters::eq(org)}, {"is_personal_account", "eq.false"}};
}

Query with_select(std::string select, Query rest) {
  Query q{{"select", std::move(select)}};
  q.insert(q.end(), rest.begin(), rest.end());
  return q;
}

// The user's own team memberships, in a stable order. Row-level security lets a member read the
// memberships of teammates too, so the user filter keeps each team once, with the user's own
// role; without an order "the first team" could change from one request to the next.
Query own_memberships(std::string select, const std::string& user) {
  // The dotted name filters on the embedded account, not on the membership. It drops whole rows
  // only because the callers select `accounts!inner`; with a plain embed PostgREST would keep the
  // membership and return a null account.
  Query q{{"select", std::move(select)}, {"accounts.is_personal_account", "eq.false"}};
  if (!user.empty()) q.emplace_back("user_id", filters::eq(user));
  q.emplace_back("order", "account_id.asc");
  return q;
}

// The members of `data` whose names are in `allowed`.
template <std::size_t N>
json::object only_columns(const json::object& data,
                          const std::array<std::string_view, N>& allowed) {
  // Other names are dropped without an error, so {"name": "A", "email": "x"} with kProfileColumns
  // becomes {"name": "A"}. A null value is copied like any other, which lets a caller clear a
  // column.
  json::object out;
  for (const auto& [key, value] : data) {
    for (auto name : allowed) {
      if (std::string_view(key) == name) out[key] = value;
    }
  }
  return out;
}

// The columns update_profile lets through. get_profile also reads id and email, but they are not
// listed here, so an update cannot change them.
constexpr std::array<std::string_view, 4> kProfileColumns = {"name", "first_name", "last_name",
                                                             "picture_url"};
constexpr std::array<std::string_view, 3> kOrganisationColumns = {"name", "picture_url", "theme"};

// 32 lower-case hex digits of a new random (version 4) UUID.
std::string random_uuid_hex() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes returns 1 only on success. The buffer starts as zeros, so going on after a failure
  // could give the same name again and again.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
  // Puts the version, 4, in the high half of byte 6 and keeps the random low half: 0xab becomes
  // 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits of byte 8 to the UUID variant, binary 10, and keeps the other six: 0xff
  // becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The high half goes first, so 0x4b is written as "4b". The bytes are unsigned, which keeps both
  // indexes within 0 to 15.
  for (auto c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

// Each segment of a slash-separated path percent-encoded.
std::string encode_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    // Slashes are found before encoding and added back by hand, since encoding the whole path
    // could turn them into data. The last segment has no slash after it and ends the loop; a path
    // with no slash is a single segment.
    const auto slash = path.find('/', start);
    out += net::url_encode(
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace

// ---- Accounts and organisations ----

net::awaitable<json::array> CloudDbClient::get_organizations() {
  const std::string user = co_await request_user_id();
  Query params = own_memberships(
      "account_id,account_role,accounts!inner(id,name,email,picture_url,slug)", user);
  json::array rows;
  try {
    rows = _as_list(co_await _sb_get(table("accounts_memberships"), std::move(params)),
                    "get_organizations");
  } catch (const CloudRequestError& e) {
    // A 401 is answered as "no organisations" instead of an error. Other statuses go on to the
    // caller, and so does a failure to find the user id, which happens before the try block.
    if (e.status() != 401) throw;
    co_return json::array{};
  }
  json::array out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto* account = row.as_object().if_contains("accounts");
    if (!account || !account->is_object()) continue;
    // Flattens the membership into its account: {"account_role": "owner", "accounts": {"id":
    // "t1"}} becomes {"id": "t1", "role": "owner"}. The role key is present even when the
    // membership has none, and is then null.
    json::object org = account->as_object();
    const auto* role = row.as_object().if_contains("account_role");
    org["role"] = role ? *role : json::value(nullptr);
    out.push_back(std::move(org));
  }
  co_return out;
}

net::awaitable<std::optional<json::object>> CloudDbClient::get_profile() {
  const std::string user = co_await request_user_id();
  if (user.empty()) co_return std::nullopt;
  const auto rows = _as_list(
      co_await _sb_get(
          table("accounts"),
          with_select("id,name,email,picture_url,first_name,last_name", personal_filters(user))),
      "get_profile");
  co_return cloud_json::first_row(rows);
}

net::awaitable<json::array> CloudDbClient::update_profile(json::object data) {
  const std::string user = co_await request_user_id();
  // Without a user id there is no row to aim at, so the update is not sent and the result is an
  // empty list.
  if (user.empty()) co_return json::array{};
  co_return _as_list(co_await _sb_patch(table("accounts"), only_columns(data, kProfileColumns),
                                        personal_filters(user)),
                     "update_profile");
}

net::awaitable<std::optional<json::object>> CloudDbClient::get_organisation() {
  const std::string user = co_await request_user_id();
  Query params = own_memberships(
      "account_id,account_role,accounts!inner(id,name,slug,picture_url,primary_owner_user_id,"
      "theme)",
      user);
  const auto rows = _as_list(co_await _sb_get(table("accounts_memberships"), std::move(params)),
                             "get_organisation");
  // These pointers refer to objects inside `rows`, which must stay alive and unchanged until the
  // reply is built. Only rows with an embedded account object get in, so the later
  // at("accounts").as_object() calls cannot throw.
  std::vector<const json::object*> memberships;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto* account = row.as_object().if_contains("accounts");
    if (account && account->is_object()) memberships.push_back(&row.as_object());
  }
  if (memberships.empty()) co_return std::nullopt;
  const auto active = co_await get_org_id();
  // The first membership is the fallback. With teams t1 and t2, an active organisation of t2
  // selects t2; an active one that is not in the list, or none at all, leaves t1.
  const json::object* chosen = memberships.front();
  for (const auto* m : memberships) {
    if (active && text(m->at("accounts").as_object(), "id") == *active) {
      chosen = m;
      break;
    }
  }
  const auto& account = chosen->at("accounts").as_object();
  // A missing member becomes null, so the reply has the same keys whatever the row holds.
  const auto member = [&](std::string_view key) {
    const auto* v = account.if_contains(key);
    return v ? *v : json::value(nullptr);
  };
  json::object org;
  org["id"] = member("id");
  org["name"] = member("name");
  org["slug"] = member("slug");
  org["picture_url"] = member("picture_url");
  org["primary_owner_user_id"] = member("primary_owner_user_id");
  const auto* role = chosen->if_contains("account_role");
  org["role"] = role ? *role : json::value(nullptr);
  const auto theme = member("theme");
  // Only the two colours are passed on, each null if missing; other keys in the stored theme are
  // left out. A theme that is not an object becomes null as a whole.
  if (theme.is_object()) {
    const auto& t = theme.as_object();
    const auto* primary = t.if_contains("primary");
    const auto* foreground = t.if_contains("primaryForeground");
    org["theme"] =
        json::object{{"primary", primary ? *primary : json::value(nullptr)},
                     {"primaryForeground", foreground ? *foreground : json::value(nullptr)}};
  } else {
    org["theme"] = nullptr;
  }
  co_return org;
}

net::awaitable<json::array> CloudDbClient::update_organisation(std::string org, json::object data) {
  co_return _as_list(co_await _sb_patch(table("accounts"), only_columns(data, kOrganisationColumns),
                                        team_filters(org)),
                     "update_organisation");
}

net::awaitable<json::array> CloudDbClient::update_organisation_color(std::string org,
                                                                   std::string primary,
                                                                   std::string primary_foreground) {
  // The theme column is written as a whole, so any other keys stored in it are replaced by these
  // two.
  json::object body{
      {"theme", json::object{{"primary", primary}, {"primaryForeground", primary_foreground}}}};
  co_return _as_list(co_await _sb_patch(table("accounts"), std::move(body), team_filters(org)),
                     "update_organisation_color");
}

net::awaitable<json::array> CloudDbClient::delete_organisation(std::string org) {
  co_return _as_list(co_await _sb_delete(table("accounts"), team_filters(org)),
                     "delete_organisation");
}

net::awaitable<json::array> CloudDbClient::leave_organisation(std::string org) {
  const std::string user = co_await request_user_id();
  // Both filters are needed: the account alone would aim the delete at teammates' memberships too.
  // The organisation's own row is not touched.
  Query params{{"account_id", filters::eq(org)}, {"user_id", filters::eq(user)}};
  co_return _as_list(co_await _sb_delete(table("accounts_memberships"), std::move(params)),
                     "leave_organisation");
}

net::awaitable<json::value> CloudDbClient::create_organisation(std::string name) {
  // Creation goes through a database function instead of an insert into the accounts table; the
  // name is the only argument sent.
  json::object payload{{"account_name", name}};
  co_return co_await _sb_post(rpc("create_team_account"), std::move(payload));
}

// ---- Pictures ----

net::awaitable<std::string> CloudDbClient::personal_account_id() {
  const std::string user = co_await request_user_id();
  if (user.empty()) throw std::runtime_error(std::string(texts::kPersonalAccountNotFound));
  const auto rows =
      _as_list(co_await _sb_get(table("accounts"), with_select("id", personal_filters(user))),
               "personal account");
  const auto row = cloud_json::first_row(rows);
  const std::string id = row ? cloud_json::member_text(*row, "id") : std::string();
  if (id.empty()) throw std::runtime_error(std::string(texts::kPersonalAccountNotFound));
  co_return id;
}

// Stores the bytes, then points the account row at them. The patched rows are the return value,
// while the public address comes back through `address`, which must stay valid until the coroutine
// finishes.
net::awaitable<json::array> CloudDbClient::write_picture(Query account_filter, std::string owner,
                                                       std::string bytes, std::string content_type,
                                                       std::string extension,
                                                       std::string* address) {
  // The random part gives each upload a name of its own, as in "a1/<32 hex digits>.png", so a new
  // picture gets a new address and does not overwrite an earlier one.
  const std::string object_path = owner + "/" + random_uuid_hex() + "." + extension;
  Call call;
  call.method = "POST";
  call.path = "/storage/v1/object/" + std::string(kImageBucket) + "/" + encode_path(object_path);
  call.body = std::move(bytes);
  call.content_type = std::move(content_type);
  call.prefer.reset();
  call.timeout = kImageUploadTimeout;
  // The upload comes before the row update. If it throws, picture_url keeps its old value and does
  // not name an object that was never stored.
  co_await send(std::move(call));
  *address = supabase_base_url() + std::string(kPublicMarker) + std::string(kImageBucket) + "/" +
             encode_path(object_path);
  json::object payload{{"picture_url", *address}};
  co_return _as_list(
      co_await _sb_patch(table("accounts"), std::move(payload), std::move(account_filter)),
      "picture_url");
}

net::awaitable<std::string> CloudDbClient::upload_profile_image(std::string bytes,
                                                              std::string content_type,
                                                              std::string extension) {
  // Run first because it throws when there is no user or personal account, before anything is
  // uploaded. Its id names the folder, while the user id selects the row to update.
  const std::string owner = co_await personal_account_id();
  const std::string user = co_await request_user_id();
  std::string address;
  co_await write_picture(personal_filters(user), owner, std::move(bytes), std::move(content_type),
                         std::move(extension), &address);
  co_return address;
}

net::awaitable<std::string> CloudDbClient::upload_org_image(std::string org, std::string bytes,
                                                          std::string content_type,
                                                          std::string extension) {
  std::string address;
  // The organisation id serves both as the folder name and as the row filter.
  co_await write_picture(team_filters(org), org, std::move(bytes), std::move(content_type),
                         std::move(extension), &address);
  co_return address;
}

net::awaitable<void> CloudDbClient::remove_picture(Query account_filter, std::string url) {
  // An address without the marker, such as a picture hosted elsewhere, has no stored object to
  // delete here; the column is still cleared below.
  const auto at = url.find(kPublicMarker);
  if (at != std::string::npos) {
    // What follows the marker is bucket, slash, object path: "pics/a1/x.png" gives bucket "pics"
    // and file "a1/x.png". With no slash, or nothing after it, `file` is empty and no delete is
    // sent.
    const std::string rest = url.substr(at + kPublicMarker.size());
    const auto slash = rest.find('/');
    const std::string bucket = rest.substr(0, slash);
    const std::string file = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (!file.empty()) {
      // `file` is taken as it appears in the address, which is already a path.
      Call call;
      call.method = "DELETE";
      // write_picture has already percent-encoded the path in the address. Encoding it again would
      // turn each "%" into "%25" and name a different object.
      call.path = "/storage/v1/object/" + bucket + "/" + file;
      call.prefer.reset();
      // A failed delete is only logged, so an object that is already gone does not stop the
      // account from dropping its picture.
      try {
        co_await send(std::move(call));
      } catch (const std::exception& e) {
        spdlog::info("Could not delete the stored picture: {}", e.what());
      }
    }
  }
  json::object payload{{"picture_url", nullptr}};
  co_await _sb_patch(table("accounts"), std::move(payload), std::move(account_filter));
}

net::awaitable<void> CloudDbClient::delete_profile_image(std::string url) {
  const std::string user = co_await request_user_id();
  co_await remove_picture(personal_filters(user), std::move(url));
}

net::awaitable<void> CloudDbClient::delete_org_image(std::string org, std::string url) {
  co_await remove_picture(team_filters(org), std::move(url));
}

net::awaitable<json::object> CloudDbClient::get_accessible_accounts() {
  // Keyed by account id, for example {"a1": {"slug": "user", "is_personal": true}, "t1": {"slug":
  // "acme", "is_personal": false}}. The two lookups have separate try blocks, so when one fails
  // the other's accounts are still returned.
  json::object accounts;
  try {
    if (const auto personal = co_await get_profile()) {
      // Accounts without an id are skipped, as the id is the key. The personal account gets the
      // fixed slug "user"; get_profile does not read one.
      if (auto id = text(*personal, "id"); !id.empty()) {
        accounts[id] = json::object{{"slug", "user"}, {"is_personal", true}};
      }
    }
  } catch (const std::exception& e) {
    spdlog::warn("Could not read the personal account: {}", e.what());
  }
  try {
    for (const auto& org : co_await get_organizations()) {
      if (!org.is_object()) continue;
      const auto id = text(org.as_object(), "id");
      if (id.empty()) continue;
      accounts[id] = json::object{{"slug", text(org.as_object(), "slug")}, {"is_personal", false}};
    }
  } catch (const std::exception& e) {
    spdlog::warn("Could not read the organisations: {}", e.what());
  }
  co_return accounts;
}

// ---- Credits ----

net::awaitable<json::value> CloudDbClient::get_credits() {
  // Tries the database function first and the account service second. Any exception in this block,
  // including one from looking up the ids, leads to the second source.
  try {
    const std::string user = co_await request_user_id();
    const auto org = co_await get_org_id();
    // With no active organisation the user's own id is sent in its place.
    json::object payload{{"p_org_uuid", org.value_or(user)}, {"p_user_id", user}};
    const auto reply = co_await _sb_post(rpc("get_credits_information"), std::move(payload));
    // Only the database reply is wrapped under "credits"; the account service's JSON is returned
    // below just as it arrives.
    co_return json::object{{"credits", reply}};
  } catch (const std::exception& e) {
    spdlog::warn(fmt::runtime(texts::kCreditsFallback), e.what());
  }
  // The fallback sits after the try block because C++ does not allow co_await inside a catch
  // handler. Trailing slashes are removed so that the path added below does not start with a
  // double slash.
  std::string base = config::settings().HALVO_OAUTH_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string token = co_await auth_._ensure_token();
  net::ClientRequest req;
  req.url = base + "/api/oauth/credits";
  // This request is built by hand and does not go through send(), so the token, timeout and
  // redirect limit have to be set here.
  req.headers.set("Authorization", "Bearer " + token);
  req.timeout = kCloudRequestTimeout;
  req.max_redirects = 5;
  const auto res = co_await net::http_client().fetch(std::move(req));
  if (!res.ok()) {
    throw CloudRequestError(res.status,
                            "Account service credits failed: HTTP " + std::to_string(res.status));
  }
  co_return res.json();
}

// ---- Notifications, account memory, integrations, worker settings ----

net::awaitable<json::value> CloudDbClient::create_notification(std::string account_id,
                                                             std::string title, std::string body,
                                                             std::string app) {
  json::object payload{{"account_id", account_id},
                       {"type", "info"},
                       {"title", title},
                       {"body", body},
                       {"app", app},
                       {"in_app", true}};
  co_return co_await _sb_post(table("notifications"), std::move(payload));
}

net::awaitable<json::object> CloudDbClient::get_account_memory() {
  Query params{{"select", "memory"}};
  const auto rows = _as_list(co_await _sb_get(table("accounts_settings"), std::move(params)),
                             "get_account_memory");
  const auto row = cloud_json::first_row(rows);
  // No row, no memory member and a memory that is not an object all end as an empty object, so
  // callers cannot tell them apart.
  if (row) {
    if (const auto* memory = row->if_contains("memory"); memory && memory->is_object()) {
      co_return memory->as_object();
    }
  }
  co_return json::object{};
}

net::awaitable<json::value> CloudDbClient::update_account_memory(json::object memory) {
  const std::string user = co_await request_user_id();
  // The object given is stored as the whole memory value. A caller that wants to change one entry
  // has to read the memory first and send everything back.
  json::object payload{{"user_id", user}, {"memory", std::move(memory)}};
  // user_id is the conflict column: a second write for the same user updates the existing row
  // instead of adding another.
  co_return co_await _sb_upsert(table("accounts_settings"), std::move(payload), "user_id");
}

net::awaitable<json::array> CloudDbClient::get_generic_tools() {
  Query params{{"select", "name,image_url"}, {"active", "eq.true"}, {"order", "name"}};
  co_return _as_list(co_await _sb_get(table("app_chat_generic_tools"), std::move(params)),
                     "get_generic_tools");
}

net::awaitable<json::object> CloudDbClient::get_integration_credentials() {
  const std::string user = co_await request_user_id();
  if (user.empty()) co_return json::object{};
  const auto org = co_await get_org_id();
  // Credentials belong to a user within one organisation, so both ids are needed. If either is
  // missing the answer is an empty object and no query is sent.
  if (!org) co_return json::object{};
  Query params{{"select", "integration_credentials"},
               {"user_id", filters::eq(user)},
               {"org_id", filters::eq(*org)}};
  const auto rows = _as_list(co_await _sb_get(table("accounts_org_settings"), std::move(params)),
                             "get_integration_credentials");
  const auto row = cloud_json::first_row(rows);
  if (row) {
    if (const auto* c = row->if_contains("integration_credentials"); c && c->is_object()) {
      co_return c->as_object();
    }
  }
  co_return json::object{};
}

net::awaitable<void> CloudDbClient::ensure_worker_settings() {
  const std::string user = co_await request_user_id();
  if (user.empty()) co_return;
  const auto org = co_await get_org_id();
  if (!org) co_return;
  Query params{{"select", "id"}, {"worker_id", filters::eq(user)}};
  const auto rows = _as_list(co_await _sb_get(table("workers_settings"), std::move(params)),
                             "ensure_worker_settings");
  // An existing row is left as it is, so repeated calls do not reset a worker's settings.
  if (!rows.empty()) co_return;
  // A new row makes the user their own manager.
  json::object payload{{"worker_id", user}, {"manager_id", user}, {"org_id", *org}};
  co_await _sb_post(table("workers_settings"), std::move(payload));
}

}  // namespace vexo::llm
