/*
 * Checks the PKCE helpers and the Base64 functions against published vectors, and the random
 * values by length, alphabet and freshness. Each vector runs through encoder and decoder, and
 * malformed text has to come back as nothing.
 */
#include "vexo/llm/pkce.h"

#include <gtest/gtest.h>

#include <set>

namespace vexo::llm {
namespace {

TEST(Pkce, Rfc7636AppendixBChallenge) {
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Padding or a standard-alphabet character would fail the search for foreign characters, and the
// decoded sizes confirm the 64 and 32 bytes drawn.
TEST(Pkce, VerifierAndStateAreFreshUnpaddedBase64url) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto verifier = new_code_verifier();
    const auto state = new_oauth_state();
    EXPECT_EQ(verifier.size(), 86u);
    EXPECT_EQ(state.size(), 43u);
    for (const auto& s : {verifier, state}) {
      EXPECT_EQ(
          s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
          std::string::npos)
          << s;
      // One set holds verifiers and states of all 20 rounds, so a state equal to an earlier
      // verifier fails too.
      EXPECT_TRUE(seen.insert(s).second) << "repeated value";
    }
    EXPECT_EQ(base64url_decode(verifier)->size(), 64u);
    EXPECT_EQ(base64url_decode(state)->size(), 32u);
  }
}

TEST(Base64url, Rfc4648VectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},  // the two characters that differ from standard base64
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64url_encode(bytes), text);
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
  // The encoder gives no padding, so the decoder's tolerance of it needs cases of its own.
  EXPECT_EQ(base64url_decode("Zm8="), "fo");
  EXPECT_EQ(base64url_decode("Zg=="), "f");
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string_view bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), std::string(c.bytes));
  }
  EXPECT_FALSE(base64_decode("-_8=").has_value());
  EXPECT_FALSE(base64_decode("Zm9v!").has_value());
}

// '+' and '/' belong to the standard alphabet only, while "Z" and "Zm9vY" leave one character over
// after whole groups of four.
TEST(Base64url, RefusesWhatIsNotBase64url) {
  for (const char* bad : {"Zm9v!", "Z", "Zm+v", "Zm/v", "Zm 9v", "Zm9vY"}) {
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vexo::llm
