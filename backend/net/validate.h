// Typed validation of JSON request bodies and query parameters, answering like FastAPI:
// 422 with {"detail": [{"type", "loc", "msg", "input"}, …]}.
#pragma once

#include "net/http.h"

namespace net {

enum class FieldType { String, Int, Number, Bool, Object, Array, Any };

struct Field {
  std::string name;
  FieldType type = FieldType::Any;
  bool required = false;
  json::value default_value = nullptr;  // used when an optional field is absent
  bool nullable = true;                 // an optional field may be null
  // Bounds of an Int or Number field (inclusive); a value outside answers 422
  // (greater_than_equal / less_than_equal). An Int is always within a signed 64-bit integer.
  std::optional<double> min = std::nullopt;
  std::optional<double> max = std::nullopt;
};

using Schema = std::vector<Field>;

// Parses the body as a JSON object and checks it against the schema (lax coercion as pydantic
// does by default: "5" and 5.0 are valid Int, 1/0/"true"/"false" valid Bool; String takes only
// strings). An Int is stored as a signed 64-bit integer: a value outside it on either side
// answers 422, judged on the number's text (-9223372036854775809 does not round into range),
// and its bounds are compared exactly. Returns the object with absent optional fields set to
// their defaults and coerced values replaced; unknown fields are kept. Throws HttpError 422
// listing every problem.
json::object validate_body(const Request& req, const Schema& schema);
// Parses a request body as JSON; what Request::json() does.
json::value parse_json_body(std::string_view body);
// The same against an already parsed value; `loc_root` is the first element of each `loc`.
json::object validate_object(const json::value& input, const Schema& schema,
                             std::string_view loc_root = "body");

// Query parameters: absent → the default; present but not convertible → HttpError 422 with
// loc ["query", key].
std::optional<std::string> query_string(const Request& req, std::string_view key);
std::int64_t query_int(const Request& req, std::string_view key, std::int64_t default_value);
std::optional<std::int64_t> query_int(const Request& req, std::string_view key);
bool query_bool(const Request& req, std::string_view key, bool default_value);
// A required query parameter: absent → 422 {"type": "missing", "loc": ["query", key], …}.
std::string query_required(const Request& req, std::string_view key);

}  // namespace net
