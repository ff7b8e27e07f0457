// Reading the claims of a JWT without checking its signature: the account client reads only
// tokens that it received itself.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vexo::llm {

// The payload (second dot-separated part) decoded as base64url and parsed as a JSON object;
// nothing when the token has not three parts or the payload is not a JSON object.
std::optional<boost::json::object> jwt_payload(std::string_view token);
// A text claim; nothing when absent, not a text, or the payload cannot be read.
std::optional<std::string> jwt_string_claim(std::string_view token, std::string_view name);
// The `exp` claim in epoch seconds; 0 when absent, not a number, or unreadable.
double jwt_expiry(std::string_view token);

}  // namespace vexo::llm
