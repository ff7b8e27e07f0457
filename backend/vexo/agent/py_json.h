// JSON text as the assistant's peers write it: blanks after "," and ":", and optionally every
// character outside ASCII written as a \u escape (surrogate pairs above U+FFFF).
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace vexo {

std::string spaced_json(const boost::json::value& v, bool ascii_only);

}  // namespace vexo
