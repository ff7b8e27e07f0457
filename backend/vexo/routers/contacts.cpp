// The signed-in user's contacts in the cloud contact table: listed (all pages, then filtered by
// a search text here), created, changed and deleted. Bodies travel with only the fields given;
// `linkedin` is the cloud's `linkedIn`, and `name` follows the first and last name.
#include <spdlog/spdlog.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "net/log_text.h"
#include "net/validate.h"
#include "text/text.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/routers/common.h"
#include "vexo/routers/routers.h"
#include "vexo/memory/words.h"

namespace vexo::routers {

namespace {

namespace json = boost::json;

// contact_schema and cloud_fields both walk this table, so a name added here is accepted in bodies
// and also sent to the cloud. A column with a different name there needs a mapping in
// cloud_fields, as linkedin has.
constexpr const char* kContactFields[] = {
    "first_name", "last_name", "email",   "phone",       "enterprise",
    "job_title",  "contact_type", "linkedin", "website", "address",
    "notes",      "description",  "relation_with_me"};

net::Schema contact_schema(bool with_name) {
  net::Schema s;
  // The code below reads these fields with body.at, which throws on a missing key, so it relies on
  // validation leaving an entry for each one, null when it was not given.
  for (const char* f : kContactFields) s.push_back({f, net::FieldType::String, false});
  if (with_name) s.push_back({"name", net::FieldType::String, false});
  return s;
}

// A body of the contact fields, checked: texts or null, a known contact type.
json::object contact_body(const net::Request& req, bool with_name) {
  auto body = net::validate_body(req, contact_schema(with_name));
  const auto& type = body.at("contact_type");
  // Null must be tested first, because as_string throws on a value that is not a string.
  if (!type.is_null() && type.as_string() != "person" && type.as_string() != "company" &&
      type.as_string() != "other") {
    // Shaped as a list with one validation error that names the field's place in the body and
    // repeats the refused value.
    json::object e{{"type", "literal_error"},
                   {"loc", json::array{"body", "contact_type"}},
                   {"msg", "Input should be 'person', 'company' or 'other'"},
                   {"input", type},
                   {"ctx", json::object{{"expected", "'person', 'company' or 'other'"}}}};
    throw net::HttpError(422, json::value(json::array{std::move(e)}));
  }
  return body;
}

std::string given_text(const json::object& body, const char* key) {
  const auto* v = body.if_contains(key);
  // A missing key, a null and a non-text value all become empty text, so callers need only one
  // test.
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The fields that are present (not null), in the cloud's column names.
json::object cloud_fields(const json::object& body, bool with_name) {
  json::object out;
  for (const char* f : kContactFields) {
    const auto& v = body.at(f);
    // Null counts as not given and is left out, so it cannot be used to clear a column; an empty
    // text is not null and is sent.
    if (!v.is_null()) out[std::string_view(f) == "linkedin" ? "linkedIn" : f] = v;
  }
  if (with_name && !body.at("name").is_null()) out["name"] = body.at("name");
  return out;
}

std::string full_name(const json::object& body) {
  // Trimming removes the joining space when one part is missing: "Ada" and no last name give
  // "Ada", and two missing parts give an empty text, which callers test for.
  return std::string(halvo::text::trimmed(
      given_text(body, "first_name") + " " + given_text(body, "last_name"),
      halvo::text::kLineSpace));
}

// The needle must already be folded by the caller, since only the row's value is folded here. A
// missing or non-text column does not match.
bool contains_folded(const json::object& row, const char* key, const std::string& needle) {
  const auto* v = row.if_contains(key);
  return v && v->is_string() && memory::fold_case(std::string(v->as_string())).find(needle) !=
                                    std::string::npos;
}

// The cloud's own error status and text pass through; anything else stays a server error.
template <class T>
net::awaitable<T> passing_cloud_status(net::awaitable<T> op) {
  try {
    // The await has to stay inside the try block, because the operation's exception is rethrown at
    // that point.
    co_return co_await std::move(op);
  } catch (const llm::CloudRequestError& e) {
    throw net::HttpError(e.status(), e.what());
  }
}

}  // namespace

net::Router contacts_router() {
  net::Router r("/api/halvo");

  r.get("/contacts", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto search = net::query_string(req, "search");
    const auto contact_type = net::query_string(req, "contact_type");
    auto client = get_cloud_db_client();
    auto empty = [](bool connected) {
      return net::Response::json({{"contacts", json::array{}}, {"connected", connected}});
    };
    // Listing does not use require_connected: an unavailable cloud is answered as an empty list
    // with connected false, not as a 503.
    if (!client->is_available()) co_return empty(false);
    try {
      const auto org = co_await client->get_org_id();
      if (!org) co_return empty(true);
      auto rows = co_await client->contacts_list_all(*org, contact_type);
      json::array out;
      // Folded once before the loop; contains_folded compares it with each row's folded text.
      const std::string needle = search ? memory::fold_case(*search) : std::string();
      for (auto& row : rows) {
        if (!row.is_object()) continue;
        // An absent or empty search keeps every row that is an object.
        if (search && !search->empty()) {
          const auto& o = row.as_object();
          bool hit = false;
          for (const char* k : {"name", "email", "enterprise", "first_name", "last_name"}) {
            // One matching column is enough, and after the first hit the remaining columns are not
            // folded.
            hit = hit || contains_folded(o, k, needle);
          }
          if (!hit) continue;
        }
        out.push_back(std::move(row));
      }
      co_return net::Response::json({{"contacts", std::move(out)}, {"connected", true}});
    } catch (const std::exception& e) {
      // A failed lookup is answered like an account without contacts, with connected true; the
      // cause appears only in the log.
      spdlog::warn("Failed to fetch contacts: {}", net::log_safe(e.what()));
    }
    co_return empty(true);
  });

  r.post("/contacts", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = contact_body(req, false);
    auto client = require_connected();
    // Checked before the organisation lookup, so an unusable body costs no cloud request. Any one
    // of the three fields is enough.
    if (given_text(body, "first_name").empty() && given_text(body, "last_name").empty() &&
        given_text(body, "email").empty()) {
      throw net::HttpError(400, "At least a name or email is required");
    }
    const auto org = co_await client->get_org_id();
    if (!org) throw net::HttpError(503, "No Halvo organization found");
    auto data = cloud_fields(body, false);
    // A contact with only an email gets no name entry; "Ada" and "Lovelace" store "Ada Lovelace".
    // The create body has no name field of its own, because its schema is built without one.
    if (const auto name = full_name(body); !name.empty()) data["name"] = name;
    auto created = co_await passing_cloud_status(client->contacts_create(*org, std::move(data)));
    co_return net::Response::json(std::move(created));
  });

  r.patch("/contacts/{contact_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = contact_body(req, true);
    auto client = require_connected();
    auto data = cloud_fields(body, true);
    // A body holding only nulls ends up empty here and is refused before the cloud is called.
    if (data.empty()) throw net::HttpError(400, "Nothing to update");
    if (!body.at("first_name").is_null() || !body.at("last_name").is_null()) {
      // A name built from the parts replaces one given in the same body: first_name "Ada",
      // last_name "Lovelace" and name "A. L." send "Ada Lovelace". When the parts give only
      // blanks, the given name stays.
      if (const auto name = full_name(body); !name.empty()) data["name"] = name;
    }
    auto updated = co_await passing_cloud_status(
        client->contacts_update(req.path_param("contact_id"), std::move(data)));
    co_return net::Response::json(json::value(std::move(updated)));
  });

  r.del("/contacts/{contact_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    auto client = require_connected();
    // Like the update, this addresses the contact by the id in the path, so it makes no
    // organisation lookup first.
    auto deleted = co_await client->contacts_delete(req.path_param("contact_id"));
    co_return net::Response::json(json::value(std::move(deleted)));
  });

  return r;
}

}  // namespace vexo::routers
