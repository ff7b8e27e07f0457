// The user's team organisations: the list, the active one (switch, current), creating a team,
// and managing the team on display (name, theme colours, logo, deletion, leaving).
#include <spdlog/spdlog.h>
#include <boost/json/array.hpp>

#include "net/validate.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/routers/common.h"
#include "vexo/routers/image_upload.h"
#include "vexo/routers/routers.h"
#include "vexo/tools/integrations.h"

namespace vexo::routers {

namespace json = boost::json;

namespace {

// An absent key, a null and a value of another type all become null, so the answers built from
// this keep the same keys whatever the cloud left out.
json::value optional_text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? *v : json::value(nullptr);
}

// The managed team, or HttpError 404 "No organisation found".
net::awaitable<json::object> managed_team(llm::CloudDbClient& client) {
  // A team without a usable id counts as no team. The routes that call this can therefore pass the
  // id on without checking it again.
  auto team = co_await client.get_organisation();
  if (!team || llm::cloud_json::text(*team, "id").empty()) {
    throw net::HttpError(404, "No organisation found");
  }
  co_return std::move(*team);
}

// The managed team as the interface shows it; throws when it has no id or name.
json::object organisation_record(const json::object& team) {
  // Only the id and the name are indispensable. A throw here is caught by GET /organisation, which
  // then shows no organisation; the remaining fields fall back to null.
  const auto* id = team.if_contains("id");
  const auto* name = team.if_contains("name");
  if (!id || !id->is_string()) throw std::runtime_error("organisation without an id");
  if (!name || !name->is_string()) throw std::runtime_error("organisation without a name");
  // The theme is null unless the team has an object there. Given one, both keys are present:
  // {"primary":"red"} becomes {"primary":"red","primaryForeground":null}.
  json::value theme = nullptr;
  if (const auto* t = team.if_contains("theme"); t && t->is_object()) {
    theme = json::object{{"primary", optional_text(t->as_object(), "primary")},
                         {"primaryForeground", optional_text(t->as_object(), "primaryForeground")}};
  }
  return json::object{{"id", *id},
                      {"name", *name},
                      {"slug", optional_text(team, "slug")},
                      {"picture_url", optional_text(team, "picture_url")},
                      {"role", optional_text(team, "role")},
                      {"primary_owner_user_id", optional_text(team, "primary_owner_user_id")},
                      {"theme", theme}};
}

json::value optional_id(const std::optional<std::string>& id) {
  return id ? json::value(*id) : json::value(nullptr);
}

}  // namespace

// The GET routes answer in their usual shape, with nulls or empty lists, when the cloud client is
// not available, while the routes that change something go through require_connected first. Routes
// on the managed team take no organisation id from the request: they ask the client which team it
// is.
net::Router organisation_router() {
  net::Router r("/api/halvo");

  r.get("/organisation", [](net::Request&) -> net::awaitable<net::Response> {
    auto client = get_cloud_db_client();
    // Here connected tells the two empty cases apart: false means there is no cloud client to ask,
    // true with a null organisation means the question gave no usable team.
    if (!client->is_available()) {
      co_return net::Response::json(json::object{{"organisation", nullptr}, {"connected", false}});
    }
    json::value organisation = nullptr;
    // A failed read is logged and answered like having no team, with status 200, so the interface
    // can still be drawn.
    try {
      if (const auto team = co_await client->get_organisation()) {
        organisation = organisation_record(*team);
      }
    } catch (const std::exception& e) {
      spdlog::warn("Could not read the organisation: {}", e.what());
      organisation = nullptr;
    }
    co_return net::Response::json(
        json::object{{"organisation", organisation}, {"connected", true}});
  });

  r.get("/organisations", [](net::Request&) -> net::awaitable<net::Response> {
    auto client = get_cloud_db_client();
    // The answer without data, in the same shape as the full one, used both when the client is not
    // available and when reading fails.
    const auto empty = [](bool connected) {
      return net::Response::json(json::object{{"organisations", json::array{}},
                                              {"active_org_id", nullptr},
                                              {"personal_account", nullptr},
                                              {"connected", connected}});
    };
    if (!client->is_available()) co_return empty(false);
    try {
      // The list lives inside the try block, so a failure in a later step, such as reading the
      // profile, discards it too: the answer is either complete or empty, not a part of it.
      json::array organisations;
      for (const auto& t : co_await client->get_organizations()) {
        // An entry that is not an object is skipped and does not spoil the rest of the list.
        if (!t.is_object()) continue;
        const auto& o = t.as_object();
        organisations.push_back(json::object{{"id", member_or_null(o, "id")},
                                             {"name", member_or_null(o, "name")},
                                             {"email", member_or_null(o, "email")},
                                             {"picture_url", member_or_null(o, "picture_url")},
                                             {"slug", member_or_null(o, "slug")},
                                             {"role", member_or_null(o, "role")}});
      }
      const auto active = co_await client->get_org_id();
      json::value personal = nullptr;
      if (const auto p = co_await client->get_profile()) {
        personal = json::object{{"id", member_or_null(*p, "id")},
                                {"name", member_or_null(*p, "name")},
                                {"email", member_or_null(*p, "email")},
                                {"picture_url", member_or_null(*p, "picture_url")}};
      }
      co_return net::Response::json(json::object{{"organisations", std::move(organisations)},
                                                 {"active_org_id", optional_id(active)},
                                                 {"personal_account", std::move(personal)},
                                                 {"connected", true}});
    } catch (const std::exception& e) {
      spdlog::warn("Could not read the organisations: {}", e.what());
    }
    // Reached only after a caught failure, since the successful path has already returned; the
    // client was available, hence true.
    co_return empty(true);
  });

  r.post("/organisations/create", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"name", net::FieldType::String, true}});
    // Stands outside the try block below, so an error raised here keeps its own status and is not
    // turned into a 500.
    auto client = require_connected();
    json::value data;
    std::optional<std::string> failure;
    try {
      data = co_await client->create_organisation(std::string(body.at("name").as_string()));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Whatever the creation threw reaches the client as a 500 with the original message.
    if (failure) throw net::HttpError(500, *failure);
    co_return net::Response::json(json::object{{"ok", true}, {"data", std::move(data)}});
  });

  r.post("/organisations/switch", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"org_id", net::FieldType::String, true}});
    auto client = require_connected();
    const std::string org(body.at("org_id").as_string());
    // Only a refused membership becomes a 400. Other failures of the switch are not caught here
    // and leave the route as they are.
    std::optional<std::string> refused;
    try {
      co_await client->switch_org(org);
    } catch (const llm::NotMemberError& e) {
      refused = e.what();
    }
    // Thrown before the integration tools are touched, so a refused switch leaves those of the
    // current organisation in place.
    if (refused) throw net::HttpError(400, *refused);
    // The integration tools belong to the organisation that was active.
    tools::refetch_integration_tools();
    co_return net::Response::json(json::object{{"ok", true}, {"active_org_id", org}});
  });

  r.get("/organisations/current", [](net::Request&) -> net::awaitable<net::Response> {
    auto client = get_cloud_db_client();
    if (!client->is_available()) {
      co_return net::Response::json(json::object{{"active_org_id", nullptr}});
    }
    // Unlike the list above, nothing is caught here: a failure to find the active organisation
    // ends the request with an error and is not shown as null.
    const auto active = co_await client->get_org_id();
    co_return net::Response::json(json::object{{"active_org_id", optional_id(active)}});
  });

  r.patch("/organisation", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"name", net::FieldType::String, false}});
    auto client = require_connected();
    // The team is looked up before the fields are examined, so a user without a team gets 404 even
    // when the request has nothing to update.
    const auto team = co_await managed_team(*client);
    json::object fields;
    // The name is optional: absent or null adds no field, and as it is the only one that can be
    // changed here, the request then ends in 400.
    if (const auto* name = body.if_contains("name"); name && name->is_string()) {
      fields["name"] = *name;
    }
    if (fields.empty()) throw net::HttpError(400, "No fields to update");
    co_return net::Response::json(
        co_await client->update_organisation(llm::cloud_json::text(team, "id"), std::move(fields)));
  });

  r.patch("/organisation/color", [](net::Request& req) -> net::awaitable<net::Response> {
    // Both colours are required, so the pair is replaced together and a new background cannot be
    // left with the old foreground.
    const auto body =
        net::validate_body(req, {{"primary", net::FieldType::String, true},
                                 {"primaryForeground", net::FieldType::String, true}});
    auto client = require_connected();
    const auto team = co_await managed_team(*client);
    co_return net::Response::json(co_await client->update_organisation_color(
        llm::cloud_json::text(team, "id"), std::string(body.at("primary").as_string()),
        std::string(body.at("primaryForeground").as_string())));
  });

  r.post("/organisation/image", [](net::Request& req) -> net::awaitable<net::Response> {
    // The upload is read from the request first but checked only once the team is known, so a
    // missing team is reported ahead of an unsuitable image.
    auto upload = read_image_upload(req);
    auto client = require_connected();
    const auto team = co_await managed_team(*client);
    // The check has to come before the upload call, which moves the bytes, the type and the
    // extension out of the upload and leaves nothing dependable to examine.
    check_image_upload(upload);
    const std::string address = co_await client->upload_org_image(
        llm::cloud_json::text(team, "id"), std::move(upload.bytes), std::move(upload.content_type),
        std::move(upload.extension));
    co_return net::Response::json(json::object{{"picture_url", address}});
  });

  r.del("/organisation/image", [](net::Request&) -> net::awaitable<net::Response> {
    auto client = require_connected();
    const auto team = co_await managed_team(*client);
    // A team without a picture needs no cloud call and answers ok as well, so removing the image
    // twice does no harm.
    const std::string picture = llm::cloud_json::text(team, "picture_url");
    if (!picture.empty())
      co_await client->delete_org_image(llm::cloud_json::text(team, "id"), picture);
    co_return net::Response::json(json::object{{"ok", true}});
  });

  r.del("/organisation", [](net::Request&) -> net::awaitable<net::Response> {
    auto client = require_connected();
    const auto team = co_await managed_team(*client);
    co_await client->delete_organisation(llm::cloud_json::text(team, "id"));
    // Comes after the deletion and is reached only when that did not throw; a failed deletion
    // leaves the client's organisation id as it was.
    client->forget_org_id();
    co_return net::Response::json(json::object{{"ok", true}});
  });

  r.post("/organisation/leave", [](net::Request&) -> net::awaitable<net::Response> {
    auto client = require_connected();
    const auto team = co_await managed_team(*client);
    co_await client->leave_organisation(llm::cloud_json::text(team, "id"));
    // The same order as for deletion: the id is forgotten only once leaving has succeeded, so the
    // client does not go on working with an organisation the user has left.
    client->forget_org_id();
    co_return net::Response::json(json::object{{"ok", true}});
  });

  return r;
}

}  // namespace vexo::routers
