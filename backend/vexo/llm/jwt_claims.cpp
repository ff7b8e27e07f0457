/*
 * Reads claims from a token's middle part without touching its signature. jwt_payload does the
 * splitting, decoding and parsing; the two claim readers build on it and turn each failure into
 * "nothing" or 0.
 */
#include "vexo/llm/jwt_claims.h"

#include <boost/json/parse.hpp>

#include <cmath>

#include "vexo/llm/pkce.h"

namespace vexo::llm {

std::optional<boost::json::object> jwt_payload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  // Exactly two dots are required: "a.b" has no second one, and "a.b.c.d" has a third.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto decoded = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!decoded) return std::nullopt;
  // With an error code, malformed JSON becomes an empty result instead of an exception.
  boost::system::error_code ec;
  auto value = boost::json::parse(*decoded, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

std::optional<std::string> jwt_string_claim(std::string_view token, std::string_view name) {
  const auto payload = jwt_payload(token);
  if (!payload) return std::nullopt;
  const auto* claim = payload->if_contains(name);
  if (!claim || !claim->is_string()) return std::nullopt;
  return std::string(claim->as_string());
}

double jwt_expiry(std::string_view token) {
  const auto payload = jwt_payload(token);
  if (!payload) return 0;
  const auto* exp = payload->if_contains("exp");
  if (!exp) return 0;
  // Stays 0 for kinds that are not numbers, so "exp":"1700000000" as text yields 0.
  double value = 0;
  if (exp->is_int64())
    value = static_cast<double>(exp->as_int64());
  else if (exp->is_uint64())
    value = static_cast<double>(exp->as_uint64());
  else if (exp->is_double())
    value = exp->as_double();
  return std::isfinite(value) ? value : 0;
}

}  // namespace vexo::llm
