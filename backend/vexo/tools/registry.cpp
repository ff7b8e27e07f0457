/*
 * Turns a family's table rows into tool definitions, fills in handlers for tools that cannot run,
 * and reads arguments out of parsed JSON. make_definition is strict and throws on a bad
 * `properties` text, while the argument helpers are lenient: a value that is absent or of the
 * wrong type gives the caller's fallback and no error. Nothing here keeps state between calls.
 */
#include "vexo/tools/registry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <boost/json/parse.hpp>

#include "vexo/tools/texts.h"

namespace vexo::tools {

namespace json = boost::json;

ToolDefinition make_definition(const ToolSpec& spec) {
  json::error_code ec;
  json::value props = json::parse(spec.properties, ec);
  // Valid JSON is not enough: "[]" parses without error but is refused too, because the text
  // becomes the `properties` member of the schema.
  if (ec || !props.is_object()) {
    throw std::invalid_argument("tool " + std::string(spec.name) + ": properties are not a JSON object");
  }
  json::object params{{"type", "object"}, {"properties", std::move(props)}};
  if (!spec.required.empty()) {
    json::array req;
    std::string_view rest = spec.required;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // Without a comma, substr(0, npos) takes the whole rest and the loop ends. "a,b" gives "a",
      // then "b". Names are not trimmed, so a blank after a comma would become part of the name.
      req.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    params["required"] = std::move(req);
  }
  return ToolDefinition{std::string(spec.name), std::string(spec.description), std::move(params)};
}

HandlerMap unavailable_handlers(std::initializer_list<std::string_view> names) {
  HandlerMap out;
  for (std::string_view n : names) {
    std::string name(n);
    // The lambda owns a copy of the name, but its coroutine reads that copy through the lambda, so
    // the entry must outlive the awaited call.
    out[name] = HandlerEntry{
        [name](ToolContext&, const json::object&) -> boost::asio::awaitable<std::string> {
          co_return "Error: " + std::string(texts::kNotAvailable) + name;
        },
        false};
  }
  return out;
}

std::string string_arg(const json::object& args, std::string_view key, std::string_view fallback) {
  if (const auto* v = args.if_contains(key)) {
    if (const auto* s = v->if_string()) return std::string(*s);
  }
  return std::string(fallback);
}

bool bool_arg(const json::object& args, std::string_view key, bool fallback) {
  if (const auto* v = args.if_contains(key)) {
    if (const auto* b = v->if_bool()) return *b;
  }
  return fallback;
}

long long int_arg(const json::object& args, std::string_view key, long long fallback) {
  const auto* v = args.if_contains(key);
  if (!v) return fallback;
  if (const auto* i = v->if_int64()) return *i;
  // Values above INT64_MAX saturate there instead of wrapping to a negative number.
  if (const auto* u = v->if_uint64()) return static_cast<long long>(std::min<std::uint64_t>(*u, INT64_MAX));
  if (const auto* d = v->if_double()) {
    if (!std::isfinite(*d)) return fallback;
    // Casting a double outside the range of long long is undefined, so 1e19 becomes
    // 9000000000000000000 first.
    return static_cast<long long>(std::clamp(*d, -9.0e18, 9.0e18));
  }
  if (const auto* s = v->if_string()) {
    try {
      std::size_t used = 0;
      const long long n = std::stoll(std::string(*s), &used);
      // The whole string has to be used up: "12abc" stops at 2 of 5 characters and gives the
      // fallback. Text without digits or out of range makes stoll throw, with the same result.
      if (used == s->size()) return n;
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

}  // namespace vexo::tools
