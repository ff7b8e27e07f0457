// The signed-in user's cloud profile and picture, the integrations offered by the cloud with
// their connection state, the credits, and the account memory (profile, company, preferences).
#include <spdlog/spdlog.h>
#include <boost/json/array.hpp>

#include <array>
#include <cctype>

#include "net/validate.h"
#include "vexo/config/settings.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/routers/common.h"
#include "vexo/routers/image_upload.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {

namespace json = boost::json;

namespace {

// One row of the built-in table. `service` is the key compared with the names the cloud uses; the
// label and the color are for display.
struct KnownIntegration {
  std::string_view service;
  std::string_view label;
  std::string_view color;
};

// Used in two ways: it gives label and color to services the cloud names, and it is the whole
// offer when the cloud names none. The row count is part of the type, so a new row needs a higher
// number. The order here is the order shown in the second case.
constexpr std::array<KnownIntegration, 26> kIntegrations = {{
    {"linkedin", "LinkedIn", "#0A66C2"},
    {"instagram", "Instagram", "#E4405F"},
    {"x", "X (Twitter)", "#1DA1F2"},
    {"meta_ads", "Meta Ads", "#0081FB"},
    {"slack", "Slack", "#4A154B"},
    {"silae", "Silae", "#00A3E0"},
    {"payfit", "Payfit", "#0052CC"},
    {"hubspot", "HubSpot", "#FF7A59"},
    {"apollo", "Apollo", "#6B4FBB"},
    {"lemlist", "Lemlist", "#FFA500"},
    {"github", "GitHub", "#333333"},
    {"notion", "Notion", "#000000"},
    {"linear", "Linear", "#5E6AD2"},
    {"stripe", "Stripe", "#635BFF"},
    {"outlook", "Outlook", "#0078D4"},
    {"sharepoint", "SharePoint", "#038387"},
    {"teams", "Teams", "#6264A7"},
    {"figma", "Figma", "#F24E1E"},
    {"jira", "Jira", "#0052CC"},
    {"salesforce", "Salesforce", "#00A1E0"},
    {"canva", "Canva", "#00C4CC"},
    {"box", "Box", "#0061D5"},
    {"google_ads", "Google Ads", "#4285F4"},
    {"qonto", "Qonto", "#6032B8"},
    {"excalidraw", "Excalidraw", "#6965DB"},
    {"postdog", "PostHog", "#F9BD2B"},
}};

// For services the cloud offers but the table does not hold.
constexpr std::string_view kDefaultColor = "#666666";

// These three lists define the account memory for both reading and writing. A name added here is
// validated, stored and returned; a member that is not listed is dropped by memory_record.
constexpr std::array<std::string_view, 9> kMemoryProfileFields = {
    "first_name", "last_name", "email", "phone", "title", "bio", "birthday", "location", "address"};
constexpr std::array<std::string_view, 6> kMemoryCompanyFields = {
    "name", "about", "address", "website", "industry", "tax_information"};
constexpr std::array<std::string_view, 4> kMemoryPreferenceFields = {"emojis", "length",
                                                                     "weekly_chat", "instructions"};

// Finds the row by an exact, case-sensitive match; null when there is none. The pointer leads into
// the constant table and stays valid.
const KnownIntegration* known(std::string_view service) {
  for (const auto& k : kIntegrations) {
    if (k.service == service) return &k;
  }
  return nullptr;
}

// "google_drive" → "Google Drive".
std::string label_of(std::string_view service) {
  std::string out;
  std::string word;
  // Ends the current word: first character upper case, the rest lower case, with a space before
  // every word but the first. An empty word is skipped, so "google__DRIVE" also becomes "Google
  // Drive", without a double space.
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    for (std::size_t i = 1; i < word.size(); ++i) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
    }
    word.clear();
  };
  for (char c : service) {
    if (c == '_' || c == ' ') {
      flush();
    } else {
      word += c;
    }
  }
  // No separator follows the last word, so it has to be written out here.
  flush();
  return out;
}

// Builds one entry of the integrations list from the service name, the cloud's picture and the
// stored credentials. An empty credentials object gives an entry that is not connected.
json::object integration_status(std::string_view service, const json::value& image_url,
                                const json::object& credentials) {
  const auto* k = known(service);
  // One of the three is enough: credentials with nothing but an `api_key` count as connected,
  // while `active` below stays false.
  const bool connected = config::truthy(credentials.if_contains("access_token")) ||
                         config::truthy(credentials.if_contains("api_key")) ||
                         config::truthy(credentials.if_contains("active"));
  json::value display_name = nullptr;
  if (connected) {
    // The order is the preference: with both `username` and `team_name` set, the user name is
    // shown. A connected service that has none of them keeps a null display name.
    for (const char* key : {"name", "username", "team_name"}) {
      if (const auto* v = credentials.if_contains(key); config::truthy(v)) {
        display_name = *v;
        break;
      }
    }
  }
  json::object s;
  s["service"] = service;
  s["label"] = k ? std::string(k->label) : label_of(service);
  s["connected"] = connected;
  s["active"] = connected && config::truthy(credentials.if_contains("active"));
  s["display_name"] = display_name;
  s["icon_color"] = k ? k->color : kDefaultColor;
  s["image_url"] = image_url;
  return s;
}

// The reply's profile from a personal account.
json::object profile_reply(const json::object& account) {
  const auto& auth = llm::get_halvo_auth_client();
  std::string email = llm::cloud_json::text(account, "email");
  // The account's own e-mail comes first; the one of the signed-in session fills the gap.
  if (email.empty()) email = auth.email();
  json::value first = member_or_null(account, "first_name");
  json::value last = member_or_null(account, "last_name");
  const bool has_first = first.is_string() && !first.as_string().empty();
  const bool has_last = last.is_string() && !last.as_string().empty();
  // The full name is split only when both parts are missing. If just one is stored, it is kept as
  // it is and the other is not guessed.
  if (!has_first && !has_last) {
    std::string name = llm::cloud_json::text(account, "name");
    if (name.empty()) name = auth.username();
    const auto blank = name.find(' ');
    first = text_or_null(name.substr(0, blank));
    // The split is at the first space: "One Two Three" gives "One" and "Two Three". A single word
    // has no last name, and the test for npos is needed because npos + 1 wraps to 0 and would
    // repeat the whole name as the last name.
    last = blank == std::string::npos ? json::value(nullptr) : text_or_null(name.substr(blank + 1));
  }
  return json::object{{"first_name", first},
                      {"last_name", last},
                      {"email", text_or_null(email)},
                      {"picture_url", member_or_null(account, "picture_url")}};
}

// Brings a stored or submitted record to a fixed shape: exactly the given fields, null where one
// is absent, and other members left out. A missing record, or one that is not an object, yields
// all fields as null.
template <std::size_t N>
json::object memory_record(const json::value* stored,
                           const std::array<std::string_view, N>& fields) {
  json::object out;
  const json::object* o = stored && stored->is_object() ? &stored->as_object() : nullptr;
  for (auto f : fields) out[f] = o ? member_or_null(*o, f) : json::value(nullptr);
  return out;
}

// One record of the account memory in a request body: an object of optional texts. HttpError 422
// naming each bad field, as the body validation does.
template <std::size_t N>
void check_memory_record(const json::object& body, std::string_view name,
                         const std::array<std::string_view, N>& fields) {
  const auto* v = body.if_contains(name);
  // A record left out or given as null is allowed and has nothing to check.
  if (!v || v->is_null()) return;
  net::Schema schema;
  for (auto f : fields) schema.push_back({std::string(f), net::FieldType::String, false});
  // validate_object knows nothing of the enclosing record, so its error is caught here to correct
  // the locations before it goes out.
  try {
    net::validate_object(*v, schema, "body");
  } catch (const net::HttpError& e) {
    // Each loc is ["body", <field>]: put the record's name between them.
    json::value detail = e.detail();
    if (detail.is_array()) {
      for (auto& entry : detail.as_array()) {
        auto* loc = entry.is_object() ? entry.as_object().if_contains("loc") : nullptr;
        if (loc && loc->is_array()) {
          auto& a = loc->as_array();
          // ["body", "phone"] becomes ["body", "profile", "phone"]. An empty location gets the
          // name at the front, as one step past begin would lie outside the array.
          a.insert(a.begin() + (a.empty() ? 0 : 1), json::string(name));
        }
      }
    }
    // Sent as 422 whatever status was caught; a detail that is not a list goes out unchanged.
    throw net::HttpError(422, std::move(detail));
  }
}

}  // namespace

net::Router integrations_router() {
  net::Router r("/api/halvo");

  r.get("/integrations", [](net::Request&) -> net::awaitable<net::Response> {
    auto client = get_cloud_db_client();
    // Being signed out is a normal answer here, with an empty list and `connected` false, so the
    // interface can still draw its page. The other routes call require_connected instead.
    if (!client->is_available()) {
      co_return net::Response::json(json::object{
          {"integrations", json::array{}}, {"connected", false}, {"manage_url", nullptr}});
    }
    json::array tools;
    json::object credentials;
    // The two reads are guarded separately, so one failing does not lose the other. Without the
    // tools the built-in table is offered; without the credentials every service is listed as not
    // connected.
    try {
      tools = co_await client->get_generic_tools();
    } catch (const std::exception& e) {
      spdlog::warn("Could not read the offered integrations: {}", e.what());
    }
    try {
      credentials = co_await client->get_integration_credentials();
    } catch (const std::exception& e) {
      spdlog::warn("Could not read the integration credentials: {}", e.what());
    }
    std::vector<std::pair<std::string, json::value>> offered;
    for (const auto& t : tools) {
      if (!t.is_object()) continue;
      offered.emplace_back(llm::cloud_json::text(t.as_object(), "name"),
                           member_or_null(t.as_object(), "image_url"));
    }
    // Reached both when the read failed and when the cloud returned no usable entry. The built-in
    // rows carry no picture, hence the null.
    if (offered.empty()) {
      for (const auto& k : kIntegrations) offered.emplace_back(std::string(k.service), nullptr);
    }
    json::array list;
    std::vector<std::string> seen;
    for (const auto& [name, image] : offered) {
      // Nameless entries and repeats are dropped. The first of several equal names wins, together
      // with its picture.
      if (name.empty() || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      const auto* c = credentials.if_contains(name);
      // Stands in for credentials that are absent or not an object, which makes the service show
      // as not connected.
      static const json::object kNone;
      list.push_back(integration_status(name, image, c && c->is_object() ? c->as_object() : kNone));
    }
    // Trailing slashes are removed so that appending the path does not produce a double slash.
    std::string web = config::settings().HALVO_OAUTH_URL;
    while (!web.empty() && web.back() == '/') web.pop_back();
    co_return net::Response::json(
        json::object{{"integrations", std::move(list)},
                     {"connected", true},
                     {"manage_url", web + "/home/settings/personal/integrations"}});
  });

  r.get("/profile", [](net::Request&) -> net::awaitable<net::Response> {
    // Called outside the try, so whatever it throws keeps its own status and is not turned into
    // the 502 below.
    auto client = require_connected();
    std::optional<json::object> account;
    try {
      account = co_await client->get_profile();
    } catch (const std::exception& e) {
      spdlog::warn("Could not read the profile: {}", e.what());
      throw net::HttpError(502, "Failed to fetch profile");
    }
    // A read that worked but found no account is a 404, apart from the 502 for a read that failed.
    if (!account) throw net::HttpError(404, "Profile not found");
    co_return net::Response::json(profile_reply(*account));
  });

  r.patch("/profile", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"first_name", net::FieldType::String, false},
                                               {"last_name", net::FieldType::String, false},
                                               {"email", net::FieldType::String, false}});
    auto client = require_connected();
    // Gives a value only for a string: null and absent both mean "not given". An empty string is
    // given, and so clears the name.
    const auto given = [&](std::string_view key) -> std::optional<std::string> {
      const auto* v = body.if_contains(key);
      if (!v || !v->is_string()) return std::nullopt;
      return std::string(v->as_string());
    };
    const auto first = given("first_name");
    const auto last = given("last_name");
    // An e-mail counts as a field at this point, so a body with nothing else is not refused with
    // the 400.
    if (!first && !last && !given("email")) throw net::HttpError(400, "No fields to update");
    // The e-mail is the account service's to change: it is never written here.
    json::object update;
    if (first) update["first_name"] = *first;
    if (last) update["last_name"] = *last;
    if (first || last) {
      // The full name is stored beside its two parts and has to follow them. The request may bring
      // just one part, so the other is taken from the current account.
      const auto current = co_await client->get_profile();
      const json::object none;
      const auto& account = current ? *current : none;
      std::string name = first.value_or(llm::cloud_json::text(account, "first_name")) + " " +
                         last.value_or(llm::cloud_json::text(account, "last_name"));
      // Trims the joining space when a part is empty: an empty first name with "Reed" gives "
      // Reed" and then "Reed". If both are empty, only the space is left, the search finds nothing
      // and the name becomes empty.
      const auto b = name.find_first_not_of(' ');
      const auto e = name.find_last_not_of(' ');
      update["name"] = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
    }
    json::array changed;
    try {
      changed = co_await client->update_profile(std::move(update));
    } catch (const std::exception& e) {
      spdlog::warn("Could not update the profile: {}", e.what());
      throw net::HttpError(502, "Failed to update profile");
    }
    // An empty result means that no record was changed, which is told apart from a failed call.
    if (changed.empty()) throw net::HttpError(404, "Profile not found or update not permitted");
    // Read again so that the reply shows what is stored, not what was asked for. If the account
    // cannot be found any more, the update still counts as done and the reply holds nulls.
    const auto account = co_await client->get_profile();
    if (!account) {
      co_return net::Response::json(json::object{{"first_name", nullptr},
                                                 {"last_name", nullptr},
                                                 {"email", nullptr},
                                                 {"picture_url", nullptr}});
    }
    // Built here and not by profile_reply, which would fill two empty name parts from the full
    // name; after an update the parts are returned as stored.
    json::object reply;
    reply["first_name"] = member_or_null(*account, "first_name");
    reply["last_name"] = member_or_null(*account, "last_name");
    std::string email = llm::cloud_json::text(*account, "email");
    if (email.empty()) email = llm::get_halvo_auth_client().email();
    reply["email"] = text_or_null(email);
    reply["picture_url"] = member_or_null(*account, "picture_url");
    co_return net::Response::json(reply);
  });

  r.post("/profile/image", [](net::Request& req) -> net::awaitable<net::Response> {
    auto upload = read_image_upload(req);
    auto client = require_connected();
    // Has to come before the upload call, which moves the type and the bytes out of `upload`. A
    // malformed form is refused even earlier, before the connection is looked at.
    check_image_upload(upload);
    const std::string address = co_await client->upload_profile_image(
        std::move(upload.bytes), std::move(upload.content_type), std::move(upload.extension));
    co_return net::Response::json(json::object{{"picture_url", address}});
  });

  r.del("/profile/image", [](net::Request&) -> net::awaitable<net::Response> {
    auto client = require_connected();
    const auto account = co_await client->get_profile();
    const std::string picture =
        account ? llm::cloud_json::text(*account, "picture_url") : std::string();
    // Without an account or a picture there is nothing to delete, and the answer is the same, so
    // the request can be repeated.
    if (!picture.empty()) co_await client->delete_profile_image(picture);
    co_return net::Response::json(json::object{{"ok", true}});
  });

  r.get("/credits", [](net::Request&) -> net::awaitable<net::Response> {
    auto client = require_connected();
    try {
      // Success leaves from inside the try, so the 502 after it is reached only when the read has
      // failed.
      co_return net::Response::json(co_await client->get_credits());
    } catch (const std::exception& e) {
      spdlog::warn("Could not read the credits: {}", e.what());
    }
    throw net::HttpError(502, "Failed to fetch credits");
  });

  r.get("/account-memory", [](net::Request&) -> net::awaitable<net::Response> {
    auto client = require_connected();
    json::object stored;
    try {
      stored = co_await client->get_account_memory();
    } catch (const std::exception& e) {
      spdlog::warn("Could not read the account memory: {}", e.what());
      throw net::HttpError(502, "Failed to fetch account memory");
    }
    // The reply has the three records with all their fields even when nothing is stored, so the
    // interface need not test for missing members.
    co_return net::Response::json(json::object{
        {"profile", memory_record(stored.if_contains("profile"), kMemoryProfileFields)},
        {"company", memory_record(stored.if_contains("company"), kMemoryCompanyFields)},
        {"preferences",
         memory_record(stored.if_contains("preferences"), kMemoryPreferenceFields)}});
  });

  r.put("/account-memory", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"profile", net::FieldType::Object, false},
                                               {"company", net::FieldType::Object, false},
                                               {"preferences", net::FieldType::Object, false}});
    // validate_body has only made sure that the records are objects; their fields are checked
    // here. The first record with an error ends the request, so mistakes in a later one are not
    // reported yet. All this comes before the connection is required.
    check_memory_record(body, "profile", kMemoryProfileFields);
    check_memory_record(body, "company", kMemoryCompanyFields);
    check_memory_record(body, "preferences", kMemoryPreferenceFields);
    auto client = require_connected();
    // Every field of the three records, nulls included: a field left out is cleared.
    json::object memory{
        {"profile", memory_record(body.if_contains("profile"), kMemoryProfileFields)},
        {"company", memory_record(body.if_contains("company"), kMemoryCompanyFields)},
        {"preferences", memory_record(body.if_contains("preferences"), kMemoryPreferenceFields)}};
    try {
      co_await client->update_account_memory(std::move(memory));
    } catch (const std::exception& e) {
      spdlog::warn("Could not store the account memory: {}", e.what());
      throw net::HttpError(502, "Failed to update account memory");
    }
    // Returns the body as it was sent: fields that were left out, and are stored as null, do not
    // appear in it.
    co_return net::Response::json(req.json());
  });

  return r;
}

}  // namespace vexo::routers
