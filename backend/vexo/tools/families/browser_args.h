// Arguments of the browser tools of every system.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vexo::tools::families {

// A number of seconds given as a number or a numeric text; negative counts as 0. Anything else
// throws std::invalid_argument (the executor reports it).
double browser_seconds_arg(const boost::json::object& args, std::string_view key, double fallback);
// A tab number: a JSON number (a fraction cut) or a text of digits; anything else throws.
long long browser_tab_number(const boost::json::value& v);

}  // namespace vexo::tools::families
