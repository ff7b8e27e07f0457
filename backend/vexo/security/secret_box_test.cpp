/*
 * Checks that a sealed value opens with its own key and label and gives nothing once any input is
 * altered, and that base64 survives a round trip.
 */
#include "vexo/security/secret_box.h"

#include <gtest/gtest.h>

namespace vs = vexo::security;

TEST(SecretBox, SealedValuesOpenOnlyWithTheirKeyAndLabel) {
  const std::string key(32, 'k');
  const std::string other(32, 'o');
  const std::string text = "{\"cookie\":\"SAPISID=abc; x=\\u00e9\"}";
  const std::string sealed = vs::seal(key, text, "youtube_music_auth_headers");
  EXPECT_TRUE(sealed.starts_with("enc:v1:"));
  EXPECT_EQ(sealed.find("SAPISID"), std::string::npos);
  EXPECT_NE(sealed, vs::seal(key, text, "youtube_music_auth_headers"));  // a fresh nonce each time
  EXPECT_EQ(vs::open_sealed(key, sealed, "youtube_music_auth_headers"), text);
  // An empty plaintext opens as an empty string, which is distinct from the empty optional of a
  // failure.
  EXPECT_EQ(vs::open_sealed(key, vs::seal(key, "", "l"), "l"), "");

  // Base64 ends in at most two "=", so the third character from the end carries data. Swapping it
  // for another valid letter keeps the text decodable and leaves the refusal to the tag.
  std::string flipped = sealed;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  // The cut value keeps 13 characters after the 7 of the prefix, not a multiple of four, so it
  // already fails as base64.
  const std::vector<std::pair<const char*, std::optional<std::string>>> refused = {
      {"another key", vs::open_sealed(other, sealed, "youtube_music_auth_headers")},
      {"another label", vs::open_sealed(key, sealed, "halvo_access_token")},
      {"a changed byte", vs::open_sealed(key, flipped, "youtube_music_auth_headers")},
      {"cut short", vs::open_sealed(key, sealed.substr(0, 20), "youtube_music_auth_headers")},
      {"not base64", vs::open_sealed(key, "enc:v1:!!!!", "youtube_music_auth_headers")},
      {"plain text", vs::open_sealed(key, text, "youtube_music_auth_headers")},
      {"a short key", vs::open_sealed("short", sealed, "youtube_music_auth_headers")},
  };
  for (const auto& [name, got] : refused) EXPECT_FALSE(got.has_value()) << name;
  EXPECT_THROW(vs::seal("short", text, "l"), std::runtime_error);
}

TEST(SecretBox, Base64RoundTripsEveryLength) {
  for (const char* s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x01"}) {
    const std::string bytes(s, std::char_traits<char>::length(s));
    EXPECT_EQ(vs::base64_decode(vs::base64_encode(bytes)), bytes) << s;
  }
  EXPECT_EQ(vs::base64_encode("ab"), "YWI=");
  EXPECT_FALSE(vs::base64_decode("abc").has_value());
}
