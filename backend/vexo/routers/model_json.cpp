/*
 * Turns the text of a language model's answer into a JSON value in two independent steps,
 * stripping and decoding. Both take views, and the stripped result points into the caller's
 * buffer, which must outlive it.
 */
#include "vexo/routers/model_json.h"

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>

#include <cctype>
#include "text/text.h"

namespace vexo::routers {

namespace json = boost::json;

std::string_view strip_code_fence(std::string_view answer) {
  std::string_view text = halvo::text::trim(answer);
  if (text.substr(0, 3) != "```") return text;
  if (const auto nl = text.find('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  if (const auto close = text.rfind("```"); close != std::string_view::npos) {
    text = text.substr(0, close);
  }
  return halvo::text::trim(text);
}

std::optional<json::value> decode_leading_value(std::string_view text, DecodeError* error) {
  json::parse_options opts;
  opts.max_depth = 256;
  json::stream_parser p({}, opts);
  boost::system::error_code ec;
  const std::size_t used = p.write_some(text.data(), text.size(), ec);
  // A bare number such as 12 is not done when the text ends, since more digits could follow;
  // finish settles it, and reports text that breaks off inside a value.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    if (error) *error = DecodeError{used, ec.message()};
    return std::nullopt;
  }
  return p.release();
}

}  // namespace vexo::routers
