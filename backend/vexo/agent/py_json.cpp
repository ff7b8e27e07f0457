/*
 * Writes a JSON value as text by recursion, appending to one string handed down through the calls.
 * Keys and string values share a quoting helper, doubles get their own formatting, and null,
 * booleans and integers are left to Boost's serializer. The two public functions differ only in
 * the indent they pass.
 */
#include "vexo/agent/py_json.h"

#include <charconv>

#include <boost/json/serialize.hpp>

#include "text/text.h"

namespace vexo {

namespace json = boost::json;

namespace {

void put_string(std::string& out, std::string_view s, bool ascii_only) {
  out += ascii_only ? halvo::text::ascii_escaped(halvo::text::json_quote(s))
                    : halvo::text::json_quote(s);
}

// `indent` 0: one line with ", " between items; otherwise one item per line, indented.
void put(std::string& out, const json::value& v, bool ascii_only, int indent = 0, int level = 0) {
  // Runs before each item, so no comma can trail the last one. It takes the level of the item, one
  // deeper than its container.
  const auto separate = [&](bool first, int lvl) {
    if (!first) out += indent ? "," : ", ";
    if (indent) {
      out += '\n';
      out.append(static_cast<std::size_t>(indent * lvl), ' ');
    }
  };
  // The closing bracket returns to the container's own level: with indent 2, an array inside the
  // top object closes after two blanks.
  const auto close = [&](char c) {
    if (indent) {
      out += '\n';
      out.append(static_cast<std::size_t>(indent * level), ' ');
    }
    out += c;
  };
  switch (v.kind()) {
    case json::kind::object: {
      // Handled apart because close() would otherwise put a line break between the two braces when
      // indenting.
      if (v.get_object().empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.get_object()) {
        separate(first, level + 1);
        first = false;
        put_string(out, k, ascii_only);
        out += ": ";
        put(out, item, ascii_only, indent, level + 1);
      }
      close('}');
      break;
    }
    case json::kind::array: {
      if (v.get_array().empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        separate(first, level + 1);
        first = false;
        put(out, item, ascii_only, indent, level + 1);
      }
      close(']');
      break;
    }
    case json::kind::string:
      put_string(out, v.get_string(), ascii_only);
      break;
    case json::kind::double_: {
      // The shortest text that reads back as the same number, with ".0" on a whole one.
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get_double());
      std::string text(buf, r.ptr);
      // 3.0 comes out of to_chars as "3" and becomes "3.0", so it reads back as a double. "1e+30"
      // is left alone, and the 'n' in the set does the same for "inf" and "nan".
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      out += text;
      break;
    }
    default:
      out += json::serialize(v);
  }
}

}  // namespace

std::string spaced_json(const json::value& v, bool ascii_only) {
  std::string out;
  put(out, v, ascii_only);
  return out;
}

std::string indented_json(const json::value& v, bool ascii_only) {
  std::string out;
  put(out, v, ascii_only, 2);
  return out;
}

}  // namespace vexo
