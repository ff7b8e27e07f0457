/*
 * Reads typed arguments from the JSON object of a command and turns a missing key or a wrong type
 * into an error naming command and key. The typed readers share one path: raw() finds the value,
 * then missing() or invalid() builds the error through the free functions.
 */
#include "framework/args.h"

#include <limits>

namespace halvo::fw {

namespace json = boost::json;

std::string missing_key_error(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " is missing the required key " + std::string(key);
}

std::string invalid_args_error(std::string_view command, std::string_view key,
                               std::string_view detail) {
  return "invalid arguments for command " + std::string(command) + ", key " + std::string(key) +
         ": " + std::string(detail);
}

std::string command_not_found_error(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

// Points into the object, which Args holds by reference; that object must outlive both.
const json::value* Args::raw(std::string_view key) const { return object_.if_contains(key); }

Error Args::missing(std::string_view key) const {
  return make_error(missing_key_error(command_, key));
}

Error Args::invalid(std::string_view key, std::string_view detail) const {
  return make_error(invalid_args_error(command_, key, detail));
}

Result<std::string> Args::text(std::string_view key) const {
  const json::value* v = raw(key);
  if (!v) return missing(key);
  if (!v->is_string()) return invalid(key, "expected a string");
  return std::string(v->get_string());
}

Result<bool> Args::boolean(std::string_view key) const {
  const json::value* v = raw(key);
  if (!v) return missing(key);
  if (!v->is_bool()) return invalid(key, "expected a boolean");
  return v->get_bool();
}

// A JSON integer may be held signed or unsigned, so both forms are tried. 4294967295 passes;
// 4294967296, -1 and 5.0, which is a double, end in the error.
Result<uint32_t> Args::u32(std::string_view key) const {
  const json::value* v = raw(key);
  if (!v) return missing(key);
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (v->is_uint64() && v->get_uint64() <= kMax) return static_cast<uint32_t>(v->get_uint64());
  if (v->is_int64() && v->get_int64() >= 0 && static_cast<uint64_t>(v->get_int64()) <= kMax) {
    return static_cast<uint32_t>(v->get_int64());
  }
  return invalid(key, "expected an unsigned 32-bit integer");
}

Result<double> Args::number(std::string_view key) const {
  const json::value* v = raw(key);
  if (!v) return missing(key);
  if (!v->is_number()) return invalid(key, "expected a number");
  // Integers are accepted as well: 3 becomes 3.0.
  return v->to_number<double>();
}

// Absent and null succeed with an empty optional, so a caller checks the Result first and the
// optional second. A value of another type is still an error.
Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const json::value* v = raw(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return invalid(key, "expected a string or null");
  return std::optional<std::string>(std::string(v->get_string()));
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  const json::value* v = raw(key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_bool()) return invalid(key, "expected a boolean or null");
  // A given false is an optional holding false, distinct from the empty one.
  return std::optional<bool>(v->get_bool());
}

}  // namespace halvo::fw
