// The raw worker-memory rows of the signed-in user and organisation, by category. These routes
// reach the cloud client's memory operations directly: any category text, no event, no
// re-indexing.
#include <spdlog/spdlog.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "net/log_text.h"
#include "net/validate.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/routers/common.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {

namespace {

namespace json = boost::json;

// A missing key, a null and a value of another type all come back as an empty string, so a caller
// cannot tell them from a text that is really empty.
std::string text_field(const json::object& row, const char* key) {
  const auto* v = row.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Gives each entry the same six text fields, whatever the row holds, and drops other columns. A
// row {"id": 7, "key": "k"} comes out with key "k" and the other five fields empty, since a
// numeric id is not text. Rows that are not objects are skipped.
json::array entries_of(const json::array& rows) {
  json::array out;
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    json::object e;
    for (const char* k : {"id", "key", "value", "category", "created_at", "updated_at"}) {
      e[k] = text_field(r.as_object(), k);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Keeps "not given" apart from "given as empty": null becomes nullopt, while "" stays an engaged
// empty string. at() throws on an absent key, so the body must hold the field, if only as null.
std::optional<std::string> optional_body_text(const json::object& body, const char* key) {
  const auto& v = body.at(key);
  if (v.is_string()) return std::string(v.as_string());
  return std::nullopt;
}

// Shared by both GET routes; without a category it lists all rows. The category is taken by value
// because the coroutine still needs it after suspending, for the warning as well as for the query.
net::awaitable<net::Response> list_rows(std::optional<std::string> category) {
  auto client = get_cloud_db_client();
  // Being signed out is an ordinary answer for a read, with connected false, whereas the writing
  // routes go through require_connected and refuse.
  if (!client->is_available()) {
    co_return net::Response::json({{"entries", json::array{}}, {"connected", false}});
  }
  try {
    json::array rows;
    if (category) {
      rows = co_await client->memory_list_by_category(*category);
    } else {
      rows = co_await client->memory_list_all();
    }
    co_return net::Response::json({{"entries", entries_of(rows)}, {"connected", true}});
  } catch (const std::exception& e) {
    // The category came from the request path and the message from the exception, so both pass
    // through log_safe before they reach the log.
    if (category) {
      spdlog::warn("Failed to fetch worker memory category={}: {}", net::log_safe(*category),
                   net::log_safe(e.what()));
    } else {
      spdlog::warn("Failed to fetch all worker memory: {}", net::log_safe(e.what()));
    }
  }
  // Reached after a failed fetch: connected stays true because the client was available. The
  // caller sees the same answer as for an empty category, and the warning in the log is what tells
  // the two apart.
  co_return net::Response::json({{"entries", json::array{}}, {"connected", true}});
}

}  // namespace

net::Router deep_memory_router() {
  net::Router r("/api/halvo");

  // The path with the bare trailing slash carries no category, and nullopt selects the full
  // listing.
  r.get("/worker-memory/", [](net::Request&) -> net::awaitable<net::Response> {
    co_return co_await list_rows(std::nullopt);
  });
  r.get("/worker-memory/{memory_category}", [](net::Request& req) -> net::awaitable<net::Response> {
    co_return co_await list_rows(req.path_param("memory_category"));
  });

  // The new row's category is taken from the body, and the one in the path is not read. A POST to
  // /worker-memory/projects with category "deep_memory" is therefore listed under deep_memory.
  r.post("/worker-memory/{memory_category}",
         [](net::Request& req) -> net::awaitable<net::Response> {
           const auto body = net::validate_body(req, {{"key", net::FieldType::String, true},
                                                      {"value", net::FieldType::String, true},
                                                      {"category", net::FieldType::String, true}});
           // Stands outside the try so that a refusal for a missing connection keeps its own
           // status instead of becoming the 500 below.
           auto client = require_connected();
           try {
             co_await client->memory_upsert(text_field(body, "key"), text_field(body, "value"),
                                            text_field(body, "category"));
           } catch (const std::exception& e) {
             throw net::HttpError(500, e.what());
           }
           co_return net::Response::json({{"created", true}});
         });

  r.put("/worker-memory/{memory_category}/{memory_id}",
        [](net::Request& req) -> net::awaitable<net::Response> {
          // Only the value is required; key and category may be left out or sent as null, which
          // passes them on as nullopt.
          const auto body = net::validate_body(req, {{"value", net::FieldType::String, true},
                                                     {"key", net::FieldType::String, false},
                                                     {"category", net::FieldType::String, false}});
          auto client = require_connected();
          try {
            // The row is addressed by its id; the category in the path plays no part, and a
            // category in the body is the new one for the row.
            co_await client->memory_update_by_id(std::string(req.path_param("memory_id")),
                                                 text_field(body, "value"),
                                                 optional_body_text(body, "key"),
                                                 optional_body_text(body, "category"));
          } catch (const std::exception& e) {
            throw net::HttpError(500, e.what());
          }
          co_return net::Response::json({{"updated", true}});
        });

  r.del("/worker-memory/{memory_category}/{memory_id}",
        [](net::Request& req) -> net::awaitable<net::Response> {
          auto client = require_connected();
          try {
            // As in the update, the id alone is handed to the client.
            co_await client->memory_delete_by_id(std::string(req.path_param("memory_id")));
          } catch (const std::exception& e) {
            throw net::HttpError(500, e.what());
          }
          co_return net::Response::json({{"deleted", true}});
        });

  return r;
}

}  // namespace vexo::routers
