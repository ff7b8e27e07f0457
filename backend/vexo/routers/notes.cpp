// Plain Markdown notes filed in folders, kept in the cloud tables `app_note` and `app_folder`
// of the active organisation: every member sees and edits the same ones. A thin proxy: the
// signed-in user and organisation are required, ids and filters travel only as filter values.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>

#include "net/validate.h"
#include "text/text.h"
#include "vexo/hub/sessions.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/postgrest_filters.h"
#include "vexo/routers/common.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {

namespace {

namespace json = boost::json;
namespace filters = llm::filters;

constexpr const char* kNotes = "/rest/v1/app_note";
constexpr const char* kFolders = "/rest/v1/app_folder";
// The columns a client gets to see when notes are read; user_id and org_uuid are stored with each
// note but left out here. The list and the single read share this selection.
constexpr const char* kNoteColumns = "id,title,body,folder_id,created_at,updated_at";

// A null or a value of another type gives the same empty string as blank text, so callers need a
// single check for emptiness.
std::string trimmed_text(const json::value& v) {
  return v.is_string() ? halvo::text::trimmed(v.as_string(), halvo::text::kWhitespace)
                       : std::string();
}

// A reply that is not an array counts as no rows: lists then answer with empty items, and the
// single read and the changes answer 404.
json::array rows_of(const json::value& reply) {
  return reply.is_array() ? reply.as_array() : json::array{};
}

// Expects a body from folder_body, which requires the name to be present. A name of blanks gets
// past that check and is refused here with 400.
std::string folder_name(const json::object& body) {
  std::string name = trimmed_text(body.at("name"));
  if (name.empty()) throw net::HttpError(400, "name required");
  return name;
}

json::object folder_body(const net::Request& req) {
  return net::validate_body(req, {{"name", net::FieldType::String, true}});
}

// Matches a row only when both the id and the organisation agree. An id from another organisation
// therefore finds nothing and looks the same as one that does not exist; single-row reads, changes
// and deletions rely on this for their scope.
llm::Query in_org(const std::string& org, const std::string& id) {
  return {{"id", filters::eq(id)}, {"org_uuid", filters::eq(org)}};
}

}  // namespace

net::Router notes_router() {
  net::Router r("/api/notes");

  r.post("/create", [](net::Request& req) -> net::awaitable<net::Response> {
    // All three fields are optional, yet read with at() below: the checked body holds null for a
    // field the request left out, so {} is a valid request.
    const auto body = net::validate_body(req, {{"title", net::FieldType::String, false},
                                               {"folder_id", net::FieldType::String, false},
                                               {"body", net::FieldType::String, false}});
    const auto ids = co_await require_org_and_user();
    const std::string& org = ids.first;
    // A title that is missing, null or only blanks, such as "   ", ends up empty and becomes
    // "Untitled".
    std::string title = trimmed_text(body.at("title"));
    if (title.empty()) title = "Untitled";
    // The id is made here and not by the database, so the answer can name the new note without
    // reading the insert's reply.
    const std::string id = new_uuid4();
    // A missing folder_id stays null, which means the note is in no folder, while a missing body
    // is stored as an empty string.
    json::object row{{"id", id},
                     {"user_id", ids.second},
                     {"org_uuid", org},
                     {"folder_id", body.at("folder_id")},
                     {"title", title},
                     {"body", body.at("body").is_string() ? body.at("body") : json::value("")}};
    co_await get_cloud_db_client()->_sb_post(kNotes, std::move(row));
    co_return net::Response::json({{"id", id}, {"title", title}});
  });

  r.get("/list", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = net::query_string(req, "folder_id");
    const auto limit = net::query_int(req, "limit", 200);
    const auto ids = co_await require_org_and_user();
    const std::string& org = ids.first;
    llm::Query q{{"select", kNoteColumns}, {"org_uuid", filters::eq(org)}};
    // A query string cannot carry a real null, so the word null asks for notes outside every
    // folder. Another non-empty value selects that folder, and an absent or empty one adds no
    // filter and lists notes from everywhere.
    if (folder && *folder == "null") {
      q.emplace_back("folder_id", "is.null");
    } else if (folder && !folder->empty()) {
      q.emplace_back("folder_id", filters::eq(*folder));
    }
    // With the most recently updated notes first, the limit cuts off the oldest ones.
    q.emplace_back("order", "updated_at.desc");
    q.emplace_back("limit", std::to_string(limit));
    auto reply = co_await get_cloud_db_client()->_sb_get(kNotes, std::move(q));
    co_return net::Response::json({{"items", rows_of(reply)}});
  });

  r.get("/folders", [](net::Request&) -> net::awaitable<net::Response> {
    const auto ids = co_await require_org_and_user();
    const std::string& org = ids.first;
    llm::Query q{{"select", "id,name,created_at,updated_at"},
                 {"org_uuid", filters::eq(org)},
                 {"order", "name.asc"}};
    auto reply = co_await get_cloud_db_client()->_sb_get(kFolders, std::move(q));
    co_return net::Response::json({{"items", rows_of(reply)}});
  });

  r.post("/folders", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = folder_body(req);
    const auto ids = co_await require_org_and_user();
    const std::string& org = ids.first;
    std::string name = folder_name(body);
    const std::string id = new_uuid4();
    json::object row{{"id", id}, {"user_id", ids.second}, {"org_uuid", org}, {"name", name}};
    co_await get_cloud_db_client()->_sb_post(kFolders, std::move(row));
    co_return net::Response::json({{"id", id}, {"name", name}});
  });

  r.patch("/folders/{folder_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = folder_body(req);
    const auto ids = co_await require_org_and_user();
    const std::string& org = ids.first;
    std::string name = folder_name(body);
    json::object change{{"name", name}};
    // The reply to the change holds the rows it touched, so an empty reply means that no folder
    // with this id exists in the organisation.
    auto rows = rows_of(co_await get_cloud_db_client()->_sb_patch(
        kFolders, std::move(change), in_org(org, req.path_param("folder_id"))));
    if (rows.empty()) throw net::HttpError(404, "folder not found");
    co_return net::Response::json(rows[0]);
  });

  r.del("/folders/{folder_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto ids = co_await require_org_and_user();
    const std::string& org = ids.first;
    // The result is not looked at: deleting an id that matches nothing, or deleting twice, gives
    // the same ok answer.
    co_await get_cloud_db_client()->_sb_delete(kFolders, in_org(org, req.path_param("folder_id")));
    co_return net::Response::json({{"ok", true}});
  });

  r.get("/{note_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto ids = co_await require_org_and_user();
    const std::string& org = ids.first;
    auto q = in_org(org, req.path_param("note_id"));
    // in_org only supplies filters, so the columns are added here to keep the row to the same
    // fields as the list.
    q.insert(q.begin(), {"select", kNoteColumns});
    q.emplace_back("limit", "1");
    auto rows = rows_of(co_await get_cloud_db_client()->_sb_get(kNotes, std::move(q)));
    if (rows.empty()) throw net::HttpError(404, "note not found");
    co_return net::Response::json(rows[0]);
  });

  r.patch("/{note_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"title", net::FieldType::String, false},
                                               {"body", net::FieldType::String, false},
                                               {"folder_id", net::FieldType::String, false}});
    // Only the fields the request names, a null written as null.
    const json::value raw = req.json();
    // The raw request is consulted because the checked body shows null both for an absent field
    // and for an explicit null. With {"folder_id":null} the change holds just folder_id and takes
    // the note out of its folder; with {} it stays empty and is refused below.
    json::object change;
    for (const char* f : {"title", "body", "folder_id"}) {
      if (raw.as_object().contains(f)) change[f] = body.at(f);
    }
    const auto ids = co_await require_org_and_user();
    const std::string& org = ids.first;
    // Checked after the sign-in, so a signed-out caller gets 401 even for an empty change.
    if (change.empty()) throw net::HttpError(400, "no fields to update");
    // The change names no organisation or owner, so a note cannot be moved to another organisation
    // through this route.
    auto rows = rows_of(co_await get_cloud_db_client()->_sb_patch(
        kNotes, std::move(change), in_org(org, req.path_param("note_id"))));
    if (rows.empty()) throw net::HttpError(404, "note not found");
    co_return net::Response::json(rows[0]);
  });

  r.del("/{note_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto ids = co_await require_org_and_user();
    const std::string& org = ids.first;
    // As with folders, a note that is not there still answers ok.
    co_await get_cloud_db_client()->_sb_delete(kNotes, in_org(org, req.path_param("note_id")));
    co_return net::Response::json({{"ok", true}});
  });

  return r;
}

}  // namespace vexo::routers
