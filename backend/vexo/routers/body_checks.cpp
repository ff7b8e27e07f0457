/*
 * Checks the elements inside lists and maps of a request body and reports bad ones as a 422 error.
 * Each check gathers the problems of the whole field and throws once at the end, so the caller
 * gets them together. A field that is absent or not the expected kind of container passes without
 * a problem; these checks judge only what is inside. A problem's loc path starts with "body" and
 * the field name, followed by the index or key that leads to the bad value.
 */
#include "vexo/routers/body_checks.h"

#include "net/http.h"

namespace vexo::routers {
namespace json = boost::json;

namespace {

json::object problem(const char* type, const char* msg, json::array loc, const json::value& input) {
  json::object e;
  e["type"] = type;
  e["loc"] = std::move(loc);
  e["msg"] = msg;
  e["input"] = input;
  return e;
}

json::array loc_of(std::string_view field) { return json::array{"body", json::string(field)}; }

// Each bad value gets its own copy of loc, since the path is extended with the key: with loc
// ["body", "env"] and key "A" holding 5 it becomes ["body", "env", "A"].
void string_values(const json::object& map, const json::array& loc, json::array& detail) {
  for (const auto& [key, value] : map) {
    if (value.is_string()) continue;
    json::array at = loc;
    at.emplace_back(key);
    detail.push_back(
        problem("string_type", "Input should be a valid string", std::move(at), value));
  }
}

// Calls `fn(element, loc)` for each element of `list` (the value of `field`) that is an object;
// each other element adds a "dict_type" problem to `detail`.
template <class List, class Fn>
void each_object(List& list, std::string_view field, json::array& detail, Fn fn) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    json::array at = loc_of(field);
    at.emplace_back(static_cast<std::int64_t>(i));
    if (!list[i].is_object()) {
      detail.push_back(
          problem("dict_type", "Input should be a valid dictionary", std::move(at), list[i]));
      continue;
    }
    fn(list[i], at);
  }
}

void raise_if_any(json::array detail) {
  if (!detail.empty()) throw net::HttpError(422, json::value(std::move(detail)));
}

}  // namespace

void check_string_list(const json::object& body, std::string_view field) {
  const auto* v = body.if_contains(field);
  if (!v || !v->is_array()) return;
  json::array detail;
  const auto& list = v->get_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].is_string()) continue;
    json::array at = loc_of(field);
    at.emplace_back(static_cast<std::int64_t>(i));
    detail.push_back(
        problem("string_type", "Input should be a valid string", std::move(at), list[i]));
  }
  raise_if_any(std::move(detail));
}

void check_string_map(const json::object& body, std::string_view field) {
  const auto* v = body.if_contains(field);
  if (!v || !v->is_object()) return;
  json::array detail;
  string_values(v->get_object(), loc_of(field), detail);
  raise_if_any(std::move(detail));
}

void check_string_map_list(const json::object& body, std::string_view field) {
  const auto* v = body.if_contains(field);
  if (!v || !v->is_array()) return;
  json::array detail;
  each_object(v->get_array(), field, detail,
              [&](const json::value& element, const json::array& at) {
                string_values(element.get_object(), at, detail);
              });
  raise_if_any(std::move(detail));
}

// Besides checking, this replaces each valid object with what validate_object returns, which is
// why body is not const. When it throws, the valid elements have already been replaced.
void check_object_list(json::object& body, std::string_view field, const net::Schema& schema) {
  auto* v = body.if_contains(field);
  if (!v || !v->is_array()) return;
  json::array detail;
  each_object(v->get_array(), field, detail, [&](json::value& element, const json::array& at) {
    try {
      element = net::validate_object(element, schema, "body");
    } catch (const net::HttpError& e) {
      // Only a 422 with a list of problems can be merged into detail; another error passes on
      // unchanged and ends the check at once.
      if (e.status() != 422 || !e.detail().is_array()) throw;
      // Each problem's place below the element: ["body", <field>, i, …].
      for (const auto& entry : e.detail().get_array()) {
        json::object moved = entry.get_object();
        json::array loc = at;
        const auto& inner = moved["loc"].get_array();
        // Starts at 1 to drop the inner "body", which the element's path already has: ["body",
        // "name"] in element 2 of "items" becomes ["body", "items", 2, "name"].
        for (std::size_t k = 1; k < inner.size(); ++k) loc.push_back(inner[k]);
        moved["loc"] = std::move(loc);
        detail.push_back(std::move(moved));
      }
    }
  });
  raise_if_any(std::move(detail));
}

// Does not return normally: it throws on each call, with a null input because there is no value to
// show.
void missing_form_file() {
  json::array detail;
  detail.push_back(problem("missing", "Field required", loc_of("file"), nullptr));
  throw net::HttpError(422, json::value(std::move(detail)));
}

}  // namespace vexo::routers
