// Small JSON and time helpers shared by the cloud-database client's files.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::llm::cloud_json {

namespace json = boost::json;

// A text member, or empty text when missing or not a text.
inline std::string text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The text form of a member that holds a text or a number ("" when missing or null).
std::string text_of(const json::value& v);

// text_of of a member; "" when missing.
inline std::string member_text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? text_of(*v) : std::string();
}

// The first row of a list reply that is an object, or nothing.
std::optional<json::object> first_row(const json::array& rows);

// A table path: "/rest/v1/<table>".
inline std::string table(std::string_view name) { return "/rest/v1/" + std::string(name); }
inline std::string rpc(std::string_view name) { return "/rest/v1/rpc/" + std::string(name); }

inline int clamp_limit(int limit, int low, int high) { return std::clamp(limit, low, high); }

// The current UTC time in ISO 8601 with microseconds and "+00:00".
std::string utc_now_iso();

// A JSON value as one short line for a log.
std::string brief(const json::value& v);

}  // namespace vexo::llm::cloud_json
