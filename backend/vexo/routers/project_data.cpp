#include <boost/json/array.hpp>

#include "net/validate.h"
#include "vexo/projects/item_store.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {

namespace {

namespace json = boost::json;
using net::Field;
using net::FieldType;

constexpr const char* kItemNotFound = "Item not found";

// The body's `data` object, or an empty one when it is absent or null.
json::object data_of(const json::object& body) {
  const json::value* v = body.if_contains("data");
  return v != nullptr && v->is_object() ? v->as_object() : json::object();
}

// 422 for each entry of `items` that is not an object, as the framework answers a body.
void check_objects(const json::array& items) {
  json::array problems;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].is_object()) continue;
    problems.push_back(json::object{{"type", "dict_type"},
                                    {"loc", json::array{"body", "items", static_cast<std::int64_t>(i)}},
                                    {"msg", "Input should be a valid dictionary"},
                                    {"input", items[i]}});
  }
  if (!problems.empty()) throw net::HttpError(422, json::value(std::move(problems)));
}

}  // namespace

net::Router project_data_router() {
  net::Router r("/api/projects");
  r.get("/{project}/collections/{collection}", [](net::Request& req) -> net::awaitable<net::Response> {
    auto items = projects::list_items(req.path_param("project"), req.path_param("collection"));
    json::array out;
    for (auto& i : items) out.emplace_back(std::move(i));
    co_return net::Response::json(out);
  });
  r.get("/{project}/collections/{collection}/{item_id}",
        [](net::Request& req) -> net::awaitable<net::Response> {
          auto item = projects::get_item(req.path_param("project"), req.path_param("collection"),
                                         req.path_param("item_id"));
          if (!item) throw net::HttpError(404, kItemNotFound);
          co_return net::Response::json(*item);
        });
  r.post("/{project}/collections/{collection}", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(
        req, {{"id", FieldType::String, false}, {"data", FieldType::Object, false}});
    std::optional<std::string> id;
    if (const auto* v = body.if_contains("id"); v != nullptr && v->is_string()) id = std::string(v->as_string());
    auto item = projects::create_item(req.path_param("project"), req.path_param("collection"), id,
                                      data_of(body));
    co_return net::Response::json(item, 201);
  });
  r.put("/{project}/collections/{collection}/{item_id}",
        [](net::Request& req) -> net::awaitable<net::Response> {
          const json::object body =
              net::validate_body(req, {{"data", FieldType::Object, true, nullptr, false}});
          auto item = projects::update_item(req.path_param("project"), req.path_param("collection"),
                                            req.path_param("item_id"), body.at("data").as_object());
          if (!item) throw net::HttpError(404, kItemNotFound);
          co_return net::Response::json(*item);
        });
  r.del("/{project}/collections/{collection}/{item_id}",
        [](net::Request& req) -> net::awaitable<net::Response> {
          const std::string id = req.path_param("item_id");
          if (!projects::delete_item(req.path_param("project"), req.path_param("collection"), id))
            throw net::HttpError(404, kItemNotFound);
          co_return net::Response::json(json::object{{"deleted", id}});
        });
  r.del("/{project}/collections/{collection}", [](net::Request& req) -> net::awaitable<net::Response> {
    const int n = projects::clear_items(req.path_param("project"), req.path_param("collection"));
    co_return net::Response::json(json::object{{"cleared", n}});
  });
  r.post("/{project}/collections/{collection}/seed",
         [](net::Request& req) -> net::awaitable<net::Response> {
           const json::object body =
               net::validate_body(req, {{"items", FieldType::Array, true, nullptr, false}});
           const json::array& items = body.at("items").as_array();
           check_objects(items);
           auto seeded = projects::seed_items(req.path_param("project"), req.path_param("collection"), items);
           if (!seeded) co_return net::Response::json(json::object{{"seeded", 0}, {"skipped", true}});
           co_return net::Response::json(json::object{{"seeded", *seeded}, {"skipped", false}});
         });
  return r;
}

}  // namespace vexo::routers
