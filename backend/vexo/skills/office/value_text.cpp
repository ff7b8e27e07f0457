/*
 * Tries the kinds of a JSON value in turn and leaves arrays and objects to the JSON serializer.
 */
#include "vexo/skills/office/value_text.h"

#include <charconv>

#include <boost/json.hpp>

namespace vexo::office {

std::string value_text(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_null()) return "None";
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  if (v.is_double()) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.as_double());
    std::string s(buf, end);
    // The shortest form of a whole double has no point: 3.0 comes out as 3 and gets its .0 here,
    // while 1e+30, inf and nan stay as they are.
    if (s.find_first_of(".eE") == std::string::npos && s.find("inf") == std::string::npos &&
        s.find("nan") == std::string::npos)
      s += ".0";
    return s;
  }
  return boost::json::serialize(v);
}

}  // namespace vexo::office
