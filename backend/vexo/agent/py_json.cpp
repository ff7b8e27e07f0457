#include "vexo/agent/py_json.h"

#include <cstdio>

#include <boost/json/serialize.hpp>

#include "vexo/utils/utf8.h"

namespace vexo {

namespace json = boost::json;

namespace {

void put_string(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  char buf[16];
  for (const char32_t cp : utils::utf8_decode(s)) {
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20 || (ascii_only && cp > 0x7F)) {
      if (cp > 0xFFFF) {
        const char32_t v = cp - 0x10000;
        std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                      static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      }
      out += buf;
    } else {
      out += utils::utf8_encode(std::u32string_view(&cp, 1));
    }
  }
  out += '"';
}

// `indent` 0: one line with ", " between items; otherwise one item per line, indented.
void put(std::string& out, const json::value& v, bool ascii_only, int indent = 0, int level = 0) {
  const auto separate = [&](bool first, int lvl) {
    if (!first) out += indent ? "," : ", ";
    if (indent) {
      out += '\n';
      out.append(static_cast<std::size_t>(indent * lvl), ' ');
    }
  };
  const auto close = [&](char c) {
    if (indent) {
      out += '\n';
      out.append(static_cast<std::size_t>(indent * level), ' ');
    }
    out += c;
  };
  switch (v.kind()) {
    case json::kind::object: {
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

std::string indented_json(const json::value& v) {
  std::string out;
  put(out, v, true, 2);
  return out;
}

std::string json_string_literal(std::string_view s) {
  std::string out;
  put_string(out, s, false);
  return out;
}

}  // namespace vexo
