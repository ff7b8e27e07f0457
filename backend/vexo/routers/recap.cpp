// Meeting recaps in the maker's cloud, on the signed-in user's behalf: created, uploaded,
// synthesised and retried by the cloud's recap processing, listed, edited and read in its
// database (every query restricted to the active organisation), and the transcript stored in
// its storage. Nothing about a recap is kept here.
#include "vexo/routers/recap.h"

#include <spdlog/spdlog.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/client.h"
#include "net/form_data.h"
#include "net/log_text.h"
#include "net/runtime.h"
#include "net/validate.h"
#include "recordings_dir.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/hub/sessions.h"
#include "vexo/llm/auth_client.h"
#include "vexo/llm/proxy.h"
#include "vexo/routers/body_checks.h"
#include "vexo/routers/common.h"
#include "vexo/routers/model_json.h"
#include "vexo/routers/routers.h"
#include "vexo/utils/utf8.h"

namespace vexo::routers {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace recap {

namespace {

// The codes are lower case and compared whole, so a caller lower-cases first; "fr-FR" matches none
// of them.
constexpr std::array<std::string_view, 6> kRecapLanguages = {"fr", "en", "es", "de", "it", "pt"};
constexpr const char* kRecapTable = "/rest/v1/app_recap";
// One text for a malformed id, an absent row and a row of another organisation, so the answer does
// not tell these cases apart.
constexpr const char* kNotFound = "recap not found";

// The longest limit of the four, since one request carries a whole recording.
constexpr auto kUploadTimeout = std::chrono::seconds(600);
constexpr auto kSynthesizeTimeout = std::chrono::seconds(120);
constexpr auto kRetryTimeout = std::chrono::seconds(60);
constexpr auto kTranscriptTimeout = std::chrono::seconds(30);

// Column lists go to the cloud as the "select" parameter and the rows come back to the caller
// unchanged, so adding or dropping a column here changes the route's answer.
constexpr const char* kListColumns =
    "id,user_id,title,description,synthesis,notes,status,type,shared,folder_id,team_id,"
    "participants_number,created_at,updated_at,start,end,meeting_status";
constexpr const char* kOngoingColumns =
    "id,title,description,start,end,meeting_status,participants_number,type";
// The last entry embeds the linked app_recap_events row through recap_event_id; it arrives as a
// nested object named "event" holding only meeting_url.
constexpr const char* kStartingSoonColumns =
    "id,title,description,start,end,meeting_status,participants_number,type,"
    "event:app_recap_events!recap_event_id(meeting_url)";
// Embeds the event as well, but with key_features. The summary column is read here and not in the
// list.
constexpr const char* kDetailColumns =
    "id,title,description,notes,synthesis,summary,status,type,shared,folder_id,created_at,"
    "updated_at,start,end,meeting_status,event:app_recap_events!recap_event_id(key_features)";

// The only columns a PATCH may write. patch_recap uses this list twice, to type-check the body and
// to pick the fields, so a new entry takes effect in both.
constexpr std::array<const char*, 4> kPatchFields = {"notes", "synthesis", "title", "folder_id"};

bool is_recap_language(std::string_view code) {
  return std::find(kRecapLanguages.begin(), kRecapLanguages.end(), code) != kRecapLanguages.end();
}

// UTC time as ISO 8601 with the offset "+00:00"; microseconds only when asked for.
std::string iso_utc(std::chrono::system_clock::time_point t, bool micros) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps t - secs between 0 and 999999 microseconds, even
  // for a time before 1970.
  const auto secs = floor<seconds>(t);
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  // Breaks the time down in UTC, which the fixed "+00:00" at the end relies on; the reentrant form
  // shares no static buffer between threads.
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros) {
    char frac[32];
    // Padded to six digits so the fraction keeps its value: 1234 microseconds gives ".001234", not
    // ".1234".
    std::snprintf(frac, sizeof frac, ".%06lld",
                  static_cast<long long>(duration_cast<microseconds>(t - secs).count()));
    out += frac;
  }
  return out + "+00:00";
}

// A recap id is a UUID in text form; any other id names no recap, and never reaches the cloud
// (it would land in a filter or a storage path there).
void require_recap_id(const std::string& id) {
  if (!llm::is_uuid_text(id)) throw net::HttpError(404, kNotFound);
}

// The recap exists in the organisation: the processing calls and the transcript store have no
// organisation check of their own.
net::awaitable<void> require_recap_in_org(llm::CloudDbClient& client, const std::string& id,
                                          const std::string& org) {
  // (The query is built first: g++ 12 miscompiles string literals in braces inside co_await.)
  llm::Query query{{"select", "id"}, {"id", "eq." + id}, {"org_uuid", "eq." + org}, {"limit", "1"}};
  // Both filters must match, so a recap of another organisation yields an empty list just like one
  // that does not exist. Only the presence of a row matters, hence the single column and the limit
  // of 1.
  const auto rows = co_await client._sb_get(kRecapTable, std::move(query));
  if (!rows.is_array() || rows.get_array().empty()) throw net::HttpError(404, kNotFound);
}

// HALVO_BACKEND_URL without trailing slashes, or 503.
std::string cloud_base() {
  std::string base = config::settings().HALVO_BACKEND_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) throw net::HttpError(503, "HALVO_BACKEND_URL not configured");
  return base;
}

// The recording to upload: a regular .wav file inside the recordings folder once links are
// resolved, else 404. Only the meeting recordings are sent to the cloud, never another file of
// the user's.
fs::path recording_file(const std::string& file_path) {
  // Built once with the path as the caller sent it, so each refusal below reads the same whatever
  // its cause.
  const net::HttpError missing(404, "file not found: " + file_path);
  const auto dir = halvo::recordings_dir();
  if (!dir || file_path.empty()) throw missing;
  std::error_code ec;
  // Both paths are made canonical, or the comparison below would fail for a recordings folder that
  // is itself reached through a link. The call also fails when the folder does not exist.
  const fs::path root = fs::canonical(*dir, ec);
  if (ec) throw missing;
  const fs::path file = fs::canonical(file_path, ec);
  // Stops a folder that merely carries a .wav name; canonical has already failed for a missing
  // file.
  if (ec || !fs::is_regular_file(file, ec)) throw missing;
  // Tested on the resolved file, so a link named a.wav that points to notes.txt is refused, while
  // M.WAV passes.
  if (halvo::text::ascii_lower(file.extension().string()) != ".wav") throw missing;
  // A purely textual comparison, sound only because both sides are canonical. With the root
  // /d/app/recordings, /d/x.wav becomes "../../x.wav" and is refused by its first element, while
  // /d/app/recordings/a.wav becomes "a.wav".
  const auto rel = file.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") throw missing;
  return file;
}

// The gateway's bearer header (none when no database token can be had).
net::awaitable<void> add_bearer(net::Headers& headers) {
  const net::Headers bearer = co_await llm::get_orbek_auth_headers();
  for (const auto& [name, value] : bearer.items()) headers.set(name, value);
}

// A recap processing call's answer: its JSON, or 502 "<what> failed: " and the answer's start.
json::value processing_answer(const net::ClientResponse& res, std::string_view what) {
  // Any status below 400 counts as success and its body is parsed as JSON. On failure the log gets
  // up to 2000 characters, the caller at most 500.
  if (res.status >= 400) {
    spdlog::error("[recap] {} failed: HTTP {}: {}", what, res.status, net::log_safe(res.body, 2000));
    throw net::HttpError(502, std::string(what) + " failed: " + text_head(res.body, 500));
  }
  return res.json();
}

// Sends a JSON body with the bearer header and hands the answer to processing_answer. The url and
// body are taken by value because the coroutine suspends while it uses them; "what" is only a
// view, so its text must outlive the call, as the callers' literals do.
net::awaitable<json::value> post_processing(std::string url, json::value body,
                                            std::chrono::milliseconds timeout,
                                            std::string_view what) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  co_await add_bearer(req.headers);
  req.headers.set("Content-Type", "application/json");
  req.body = json::serialize(body);
  req.timeout = timeout;
  const auto res = co_await net::http_client().fetch(std::move(req));
  co_return processing_answer(res, what);
}

// Wraps rows for the list routes; an answer that is not an array becomes an empty list instead of
// an error.
json::object items_of(const json::value& rows) {
  return json::object{{"items", rows.is_array() ? rows : json::array()}};
}

// ---------------------------------------------------------------------------------------------
// Routes

net::awaitable<net::Response> create_recap(net::Request& req) {
  const auto [org, user] = co_await require_org_and_user();
  // Fields left out of the body are stored as null, except type, which becomes "vexo-live".
  const auto body = net::validate_body(req, {
                                                {"title", net::FieldType::String},
                                                {"description", net::FieldType::String},
                                                {"folder_id", net::FieldType::String},
                                                {"type", net::FieldType::String, false,
                                                 "vexo-live", false},
                                            });
  // The id is made here rather than by the database, so the answer can be put together without
  // reading what the insert returns.
  const std::string id = new_uuid4();
  json::object row{{"id", id},
                   {"user_id", user},
                   {"org_uuid", org},
                   {"title", body.at("title")},
                   {"description", body.at("description")},
                   {"folder_id", body.at("folder_id")},
                   {"type", body.at("type")}};
  co_await get_cloud_db_client()->_sb_post(kRecapTable, std::move(row));
  co_return net::Response::json(json::object{
      {"id", id}, {"org_uuid", org}, {"user_id", user}, {"title", body.at("title")}});
}

// Checks run from local to remote: the id's form, the session, the body, the file, the cloud
// address, and last the recap's organisation. A bad path is therefore answered with 404 before a
// missing address gives 503, and no audio leaves until all have passed.
net::awaitable<net::Response> upload_recap(net::Request& req) {
  const std::string id = req.path_param("recap_id");
  require_recap_id(id);
  const auto [org, user] = co_await require_org_and_user();
  const auto body = net::validate_body(req, {
                                                {"file_path", net::FieldType::String, true},
                                                {"language", net::FieldType::String},
                                            });
  const std::string file_path(body.at("file_path").as_string());
  const fs::path file = recording_file(file_path);
  const std::string base = cloud_base();
  auto client = get_cloud_db_client();
  co_await require_recap_in_org(*client, id, org);

  // The part is named after the path as sent, while the bytes come from the resolved file; for a
  // link to another recording the cloud sees the link's name.
  auto form = net::encode_file_form(
      net::FormPart{"filepond", fs::path(file_path).filename().string(), "audio/wav", {}}, file);
  net::ClientRequest up;
  up.method = "POST";
  up.url = base + "/recap/upload";
  co_await add_bearer(up.headers);
  // The upload endpoint takes the organisation, language and recap id as headers, since the body
  // is the multipart form alone.
  up.headers.set("x-org-uuid", org);
  up.headers.set("x-language", resolve_recap_language(body.at("language")));
  up.headers.set("x-recap-id", id);
  // Must come from the same form as the pieces below: it carries the boundary that separates them.
  up.headers.set("Content-Type", form.content_type);
  up.body_pieces = std::move(form.pieces);
  up.timeout = kUploadTimeout;
  const auto res = co_await net::http_client().fetch(std::move(up));
  co_return net::Response::json(processing_answer(res, "orbek upload"));
}

// Asks the cloud to generate the synthesis. The organisation and the recap id travel in the URL,
// the language and the template in the JSON body; a template left out is sent as an empty string.
net::awaitable<net::Response> synthesize_recap(net::Request& req) {
  const std::string id = req.path_param("recap_id");
  require_recap_id(id);
  const auto [org, user] = co_await require_org_and_user();
  const auto body = net::validate_body(
      req, {
               {"language", net::FieldType::String},
               {"selected_template", net::FieldType::String, false, "", false},
           });
  const std::string base = cloud_base();
  // Has to precede the processing call, which would otherwise run for whatever recap id it is
  // given.
  co_await require_recap_in_org(*get_cloud_db_client(), id, org);
  json::object sent{{"language", resolve_recap_language(body.at("language"))},
                    {"selected_template", body.at("selected_template")}};
  co_return net::Response::json(
      co_await post_processing(base + "/recap/synthesis/" + org + "/generate/" + id,
                               std::move(sent), kSynthesizeTimeout, "orbek synthesize"));
}

// Restarts the cloud's processing of a recap. Unlike the synthesis, it sends the id and the
// organisation in the JSON body.
net::awaitable<net::Response> retry_recap(net::Request& req) {
  const std::string id = req.path_param("recap_id");
  require_recap_id(id);
  const auto [org, user] = co_await require_org_and_user();
  // The body is optional: without one the language comes from the settings.
  json::value language = nullptr;
  // Blanks alone or a JSON null count as no body and skip validation. An empty object is validated
  // and leaves the language null, which resolves to the same fallback.
  if (!halvo::text::trim(req.body).empty() && !net::parse_json_body(req.body).is_null()) {
    language = net::validate_body(req, {{"language", net::FieldType::String}}).at("language");
  }
  const std::string base = cloud_base();
  co_await require_recap_in_org(*get_cloud_db_client(), id, org);
  json::object sent{
      {"recap_id", id}, {"org_uuid", org}, {"language", resolve_recap_language(language)}};
  co_return net::Response::json(co_await post_processing(base + "/recap/retry", std::move(sent),
                                                         kRetryTimeout, "orbek retry"));
}

net::awaitable<net::Response> list_recaps(net::Request& req) {
  const auto [org, user] = co_await require_org_and_user();
  const auto limit = net::query_int(req, "limit", 50);
  using namespace std::chrono;
  // The coming midnight in UTC, not in the user's zone: 2026-03-04T23:30Z gives 2026-03-05T00:00Z,
  // and exactly midnight gives the one a day later.
  const auto midnight = floor<days>(net::system_now()) + days(1);
  // Lists finished meetings that start no later than that midnight, plus notes and "vexo-live"
  // recaps whatever their status or start. The inner "and" binds the two meeting conditions
  // together within the "or".
  llm::Query query{{"select", kListColumns},
                   {"org_uuid", "eq." + org},
                   {"or", "(and(meeting_status.eq.finished,start.lte." +
                              iso_utc(midnight, false) + "),type.eq.note,type.eq.vexo-live)"},
                   {"order", "created_at.desc"},
                   {"limit", std::to_string(limit)}};
  const auto rows = co_await get_cloud_db_client()->_sb_get(kRecapTable, std::move(query));
  co_return net::Response::json(items_of(rows));
}

net::awaitable<net::Response> list_ongoing_recaps(net::Request&) {
  const auto [org, user] = co_await require_org_and_user();
  // At most five running meetings, the latest start first.
  llm::Query query{{"select", kOngoingColumns},
                   {"org_uuid", "eq." + org},
                   {"meeting_status", "eq.in_progress"},
                   {"order", "start.desc"},
                   {"limit", "5"}};
  const auto rows = co_await get_cloud_db_client()->_sb_get(kRecapTable, std::move(query));
  co_return net::Response::json(items_of(rows));
}

net::awaitable<net::Response> list_recaps_starting_soon(net::Request&) {
  const auto [org, user] = co_await require_org_and_user();
  const auto now = net::system_now();
  // The window reaches one minute back, so a meeting that has just begun still shows, and five
  // minutes ahead. At 23:30:00 it spans 23:29:00 to 23:35:00. Status is not filtered, so a meeting
  // already in progress can appear too.
  const std::string from = iso_utc(now - std::chrono::seconds(60), true);
  const std::string to = iso_utc(now + std::chrono::minutes(5), true);
  llm::Query query{{"select", kStartingSoonColumns},
                   {"org_uuid", "eq." + org},
                   {"and", "(start.gte." + from + ",start.lte." + to + ")"},
                   {"order", "start.asc"},
                   {"limit", "10"}};
  const auto rows = co_await get_cloud_db_client()->_sb_get(kRecapTable, std::move(query));
  co_return net::Response::json(items_of(rows));
}

net::awaitable<net::Response> patch_recap(net::Request& req) {
  const std::string id = req.path_param("recap_id");
  require_recap_id(id);
  const auto [org, user] = co_await require_org_and_user();
  net::Schema schema;
  for (const char* f : kPatchFields) schema.push_back({f, net::FieldType::String});
  // The empty schema returns the body as sent. Validating it directly against the field schema
  // would fill absent fields with null, and the update would then erase columns the caller never
  // mentioned; validate_object only checks the types.
  const json::object sent = net::validate_body(req, {});
  net::validate_object(sent, schema, "body");
  // Only the fields the body holds, an explicit null included.
  json::object fields;
  for (const auto& [key, value] : sent) {
    if (std::find(kPatchFields.begin(), kPatchFields.end(), std::string_view(key)) !=
        kPatchFields.end()) {
      // Unknown keys are dropped silently; a body holding nothing else ends in the 400 below.
      fields[key] = value;
    }
  }
  if (fields.empty()) throw net::HttpError(400, "no fields to update");
  llm::Query query{{"id", "eq." + id}, {"org_uuid", "eq." + org}};
  // The update itself carries the organisation filter and returns the rows it changed, so no
  // earlier existence check is needed: an empty answer means no such recap here.
  const auto rows =
      co_await get_cloud_db_client()->_sb_patch(kRecapTable, std::move(fields), std::move(query));
  if (!rows.is_array() || rows.get_array().empty()) throw net::HttpError(404, kNotFound);
  co_return net::Response::json(rows.get_array().front());
}

net::awaitable<net::Response> update_transcript(net::Request& req) {
  const std::string id = req.path_param("recap_id");
  require_recap_id(id);
  const auto [org, user] = co_await require_org_and_user();
  auto body = net::validate_body(req, {{"segments", net::FieldType::Array, true}});
  // Each segment must be a JSON object; a list such as ["text"] is refused with 422 before any
  // request for the recap.
  check_object_list(body, "segments");
  // A reference into body, used again for the count after the upload, so body must stay alive and
  // unchanged until then.
  const auto& segments = body.at("segments").get_array();
  auto client = get_cloud_db_client();
  co_await require_recap_in_org(*client, id, org);

  // Straight to storage: the object is replaced whole, so the database client's recovery
  // (which repeats the request) is not wanted here.
  const auto& settings = config::settings();
  const auto jwt = co_await llm::get_halvo_auth_client().ensure_supabase_token();
  net::ClientRequest put;
  put.method = "POST";
  // The recap id is the object's name, which gives one transcript per recap.
  put.url = llm::supabase_base_url() + "/storage/v1/object/recap_transcript/" + id;
  put.headers.set("apikey", settings.HALVO_SUPABASE_ANON_KEY);
  // Without a user token the anonymous key stands in as the bearer, and the storage decides
  // whether that is enough.
  put.headers.set("Authorization", "Bearer " + (jwt ? *jwt : settings.HALVO_SUPABASE_ANON_KEY));
  put.headers.set("Content-Type", "application/json");
  // Lets the POST replace an existing object; without it, storing a transcript a second time would
  // be refused.
  put.headers.set("x-upsert", "true");
  put.body = halvo::text::ascii_escaped(json::serialize(segments));  // ASCII-only JSON
  put.timeout = kTranscriptTimeout;
  const auto res = co_await net::http_client().fetch(std::move(put));
  if (res.status >= 400) {
    spdlog::error("[recap] transcript upsert failed: HTTP {}: {}", res.status,
                  net::log_safe(res.body, 2000));
    throw net::HttpError(502, "transcript upsert failed: " + text_head(res.body, 300));
  }
  co_return net::Response::json(
      json::object{{"ok", true}, {"count", static_cast<std::int64_t>(segments.size())}});
}

// A single query covers both existence and organisation, so the first row can be returned as it
// is.
net::awaitable<net::Response> get_recap_detail(net::Request& req) {
  const std::string id = req.path_param("recap_id");
  require_recap_id(id);
  const auto [org, user] = co_await require_org_and_user();
  llm::Query query{
      {"select", kDetailColumns}, {"id", "eq." + id}, {"org_uuid", "eq." + org}, {"limit", "1"}};
  const auto rows = co_await get_cloud_db_client()->_sb_get(kRecapTable, std::move(query));
  if (!rows.is_array() || rows.get_array().empty()) throw net::HttpError(404, kNotFound);
  co_return net::Response::json(rows.get_array().front());
}

}  // namespace

// A hint that is null, not a string or not a listed code falls through to the settings, so a bad
// language never fails a request: "fr-FR" with an English interface gives "en".
std::string resolve_recap_language(const json::value& hint) {
  if (hint.is_string()) {
    const std::string code = halvo::text::ascii_lower(halvo::text::trim(hint.get_string()));
    if (is_recap_language(code)) return code;
  }
  // A failure to read the settings is logged and treated like an unlisted language, which leads to
  // the last resort below.
  try {
    const std::string ui = config::settings().resolve_language();
    if (is_recap_language(ui)) return ui;
  } catch (const std::exception& e) {
    spdlog::warn("[recap] interface language unavailable: {}", e.what());
  }
  return "fr";
}

}  // namespace recap

net::Router recap_router() {
  net::Router r("/api/recap");
  // Matched in this order: the fixed paths come before "/{recap_id}", and the live highlights
  // take POST /retry/live-highlights.
  r.post("/create", recap::create_recap);
  r.post("/upload/{recap_id}", recap::upload_recap);
  r.post("/synthesize/{recap_id}", recap::synthesize_recap);
  r.post("/{recap_id}/live-highlights", recap::live_highlights);
  r.post("/retry/{recap_id}", recap::retry_recap);
  r.get("/list", recap::list_recaps);
  r.get("/ongoing", recap::list_ongoing_recaps);
  r.get("/starting-soon", recap::list_recaps_starting_soon);
  r.patch("/{recap_id}", recap::patch_recap);
  r.patch("/{recap_id}/transcript", recap::update_transcript);
  // Placed ahead of "/list", this pattern would take "list" for a recap id and answer 404.
  r.get("/{recap_id}", recap::get_recap_detail);
  return r;
}

}  // namespace vexo::routers
