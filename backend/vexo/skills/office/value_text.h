// The text form of a JSON value from the model, as Python's str() writes it: integers as
// written, other numbers in their shortest round-trip form (a whole one with ".0"), True,
// False, None, texts unchanged; arrays and objects as JSON.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace vexo::office {

std::string value_text(const boost::json::value& v);

}  // namespace vexo::office
