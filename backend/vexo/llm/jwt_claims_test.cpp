/*
 * Checks claim reading on tokens built on the spot: expiry over a table of good and malformed
 * tokens, then text claims.
 */
#include "vexo/llm/jwt_claims.h"

#include <gtest/gtest.h>

#include "vexo/llm/pkce.h"

namespace vexo::llm {
namespace {

// Only the payload varies; the first and last parts are fixed because the readers under test never
// look at them.
std::string token_with_payload(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + base64url_encode(payload) + ".c2ln";
}

// Malformed tokens and missing or non-numeric claims must all give 0. The "padded payload" row
// adds "==" by hand, since its 10 bytes leave one byte over after three groups of three; padding
// must be accepted as well as its absence.
TEST(JwtClaims, ExpiryDecoding) {
  const struct {
    const char* name;
    std::string token;
    double exp;
  } cases[] = {
      // Payload lengths that leave 0, 1 and 2 padding characters off.
      {"integer exp", token_with_payload(R"({"exp":1700000000})"), 1700000000},
      {"integer exp, 1 pad", token_with_payload(R"({"exp":1700000000,"a":1})"), 1700000000},
      {"integer exp, 2 pads", token_with_payload(R"({"exp":1700000000,"ab":1})"), 1700000000},
      {"fractional exp", token_with_payload(R"({"exp":1700000000.5})"), 1700000000.5},
      {"padded payload", "h." + base64url_encode(R"({"exp":42})") + "==.s", 42},
      {"no exp", token_with_payload(R"({"sub":"x"})"), 0},
      {"exp as text", token_with_payload(R"({"exp":"1700000000"})"), 0},
      {"payload is an array", token_with_payload("[1,2]"), 0},
      {"payload is not JSON", token_with_payload("not json"), 0},
      {"payload not base64url", "h.@@@@.s", 0},
      {"two parts", "h." + base64url_encode(R"({"exp":42})"), 0},
      {"four parts", "h." + base64url_encode(R"({"exp":42})") + ".s.x", 0},
      {"empty", "", 0},
  };
  // Exact comparison works for the fractional row too, as 1700000000.5 has an exact double form.
  for (const auto& c : cases) EXPECT_EQ(jwt_expiry(c.token), c.exp) << c.name;
}

TEST(JwtClaims, TextClaims) {
  const auto token = token_with_payload(R"({"aal":"aal2","n":3})");
  EXPECT_EQ(jwt_string_claim(token, "aal"), "aal2");
  // A number is not converted to text: the claim counts as absent.
  EXPECT_FALSE(jwt_string_claim(token, "n").has_value());
  EXPECT_FALSE(jwt_string_claim(token, "missing").has_value());
  EXPECT_FALSE(jwt_string_claim("garbage", "aal").has_value());
}

}  // namespace
}  // namespace vexo::llm
