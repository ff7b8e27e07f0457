// Reading JSON out of a language model's answer: the answer trimmed, a surrounding Markdown code
// fence removed, and one JSON value decoded where it starts (whatever follows it is ignored).
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::routers {

// The answer trimmed; when it begins with three backticks, without the fence's first line (up to
// and including its first line feed, when it has one) and from its last three backticks on,
// trimmed again.
std::string_view strip_code_fence(std::string_view answer);

// Why a JSON value could not be decoded: the offset in the text where decoding stopped and the
// decoder's message.
struct DecodeError {
  std::size_t at = 0;
  std::string message;
};

// One JSON value from the start of `text`; nothing when it does not start a valid value, with
// `error` filled when given.
std::optional<boost::json::value> decode_leading_value(std::string_view text,
                                                       DecodeError* error = nullptr);

}  // namespace vexo::routers
