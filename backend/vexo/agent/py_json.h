// JSON text as the assistant's peers write it: blanks after "," and ":", and optionally every
// character outside ASCII written as a \u escape (surrogate pairs above U+FFFF).
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace vexo {

std::string spaced_json(const boost::json::value& v, bool ascii_only);
// Indented by two spaces, one member or element per line, ": " after keys, every character
// outside ASCII escaped unless `ascii_only` is false; empty containers as {} and [].
std::string indented_json(const boost::json::value& v, bool ascii_only = true);

}  // namespace vexo
