// The learned skills of the user (list, create, change, delete) and the public store of every
// user's shared skills. Failures of the cloud are not caught: they answer 500.
#include "net/validate.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/routers/routers.h"
#include "vexo/tools/skills_index.h"

namespace vexo::routers {

namespace json = boost::json;

namespace {

// Order is kept and an entry that is not a JSON object is skipped, so the answer can be shorter
// than the cloud's list. An empty list gives [].
json::array skill_summaries(const json::array& rows) {
  json::array out;
  for (const auto& r : rows) {
    if (r.is_object()) out.push_back(tools::skill_summary(r.as_object()));
  }
  return out;
}

// The created or patched row: the reply itself, or the first row of a list.
json::object reply_row(const json::value& reply) {
  if (reply.is_object()) return reply.as_object();
  if (reply.is_array() && !reply.as_array().empty() && reply.as_array()[0].is_object()) {
    return reply.as_array()[0].as_object();
  }
  // A null reply, an empty list or a list that starts with a non-object ends here. The routes pass
  // the result on to skill_summary unchecked, so that function then gets an object with no keys.
  return {};
}

// A list of texts, else the validation answer of that field.
void require_text_list(const json::object& body, const char* key) {
  const auto* v = body.if_contains(key);
  // An absent or null field passes. A value that is not an array passes too, because `list` is
  // then null and the loop never runs; that case is left to the Array type given to validate_body.
  if (!v || v->is_null()) return;
  const auto* list = v->if_array();
  for (std::size_t i = 0; list && i < list->size(); ++i) {
    if ((*list)[i].is_string()) continue;
    // The first wrong item ends the check and its index goes into `loc`: with tags ["a", 1], i = 0
    // passes and i = 1 throws with loc ["body", "tags", 1].
    throw net::HttpError(422, json::array{json::object{{"loc", json::array{"body", key, i}},
                                                       {"msg", "Input should be a valid string"},
                                                       {"type", "string_type"}}});
  }
}

std::string not_found(const std::string& id) { return "Skill '" + id + "' not found"; }

}  // namespace

net::Router skills_router() {
  net::Router r("/api/skills");

  r.get("/learned", [](net::Request&) -> net::awaitable<net::Response> {
    const auto rows = co_await llm::cloud_db_client()->skills_list();
    co_return net::Response::json(skill_summaries(rows));
  });

  r.get("/store", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto search = net::query_string(req, "search");
    const auto category = net::query_string(req, "category");
    // Both query values go to the cloud client as they were read. Nothing is filtered or sorted
    // here, so the order of the rows is the order of the answer.
    const auto rows = co_await llm::cloud_db_client()->skills_list_public(search, category);
    co_return net::Response::json(skill_summaries(rows));
  });

  r.post("/learned", [](net::Request& req) -> net::awaitable<net::Response> {
    // A create without tags or category gets [] and "other" from these defaults. `public` is not
    // in this list; only the patch route names it.
    auto body = net::validate_body(req, {{"skill_id", net::FieldType::String, true},
                                         {"title", net::FieldType::String, true},
                                         {"problem", net::FieldType::String, true},
                                         {"solution", net::FieldType::String, true},
                                         {"tags", net::FieldType::Array, false, json::array{}},
                                         {"category", net::FieldType::String, false, "other"},
                                         {"icon", net::FieldType::String, false}});
    require_text_list(body, "tags");
    // The id is a copy, so it does not depend on the body, which is moved into skills_create
    // below.
    const std::string id(body.at("skill_id").as_string());
    auto client = llm::cloud_db_client();
    // The lookup has to come before the create: it is what turns a taken id into a 409 that names
    // it.
    const auto existing = co_await client->skills_get(id);
    if (existing) throw net::HttpError(409, "Skill '" + id + "' already exists");
    const auto created = co_await client->skills_create(std::move(body));
    co_return net::Response::json(tools::skill_summary(reply_row(created)), 201);
  });

  r.patch("/learned/{skill_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    // Each field is optional, and the id is taken from the path, so `skill_id` is not among the
    // fields that can change.
    const auto body = net::validate_body(req, {{"title", net::FieldType::String, false},
                                               {"problem", net::FieldType::String, false},
                                               {"solution", net::FieldType::String, false},
                                               {"tags", net::FieldType::Array, false},
                                               {"category", net::FieldType::String, false},
                                               {"icon", net::FieldType::String, false},
                                               {"public", net::FieldType::Bool, false}});
    require_text_list(body, "tags");
    const std::string id = req.path_param("skill_id");
    auto client = llm::cloud_db_client();
    const auto existing = co_await client->skills_get(id);
    // This check stands before the one for an empty patch, so an unknown id answers 404 even when
    // the body is {}.
    if (!existing) throw net::HttpError(404, not_found(id));
    json::object patch;
    for (const auto& [key, value] : body) {
      // Null counts as not given: {"title":"Fixed","icon":null} sends only the title, and a null
      // cannot clear a stored field. False, an empty text and an empty list are not null, so they
      // are sent.
      if (!value.is_null()) patch[key] = value;
    }
    if (patch.empty()) throw net::HttpError(400, "No fields to update");
    const auto rows = co_await client->skills_update(id, std::move(patch));
    co_return net::Response::json(tools::skill_summary(reply_row(rows)));
  });

  r.del("/learned/{skill_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string id = req.path_param("skill_id");
    auto client = llm::cloud_db_client();
    const auto existing = co_await client->skills_get(id);
    if (!existing) throw net::HttpError(404, not_found(id));
    // The result is not read. Reaching the answer below means only that the call did not throw.
    co_await client->skills_delete(id);
    co_return net::Response::json({{"status", "deleted"}, {"skill_id", id}});
  });

  return r;
}

}  // namespace vexo::routers
