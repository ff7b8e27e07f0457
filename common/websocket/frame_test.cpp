// The wire format against the protocol's own examples and a hand-made frame of each length form.
#include "websocket/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace halvo::websocket {
namespace {

TEST(Frame, AcceptKeyOfTheProtocolsExample) {
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::uint8_t nonce[16] = {};
  // Sixteen bytes are five groups of three and one byte over, so the text has 24 characters and
  // ends in two padding signs.
  EXPECT_EQ(base64(nonce, sizeof nonce), "AAAAAAAAAAAAAAAAAAAAAA==");
}

TEST(Frame, HeadersOfEachLengthForm) {
  const std::uint8_t key[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  struct Case {
    std::uint8_t opcode;
    std::size_t len;
    bool masked;
    std::vector<std::uint8_t> header;
  };
  // The lengths stand on both sides of each change of form: 125 is the last in one byte, 126 the
  // first in two, 65535 the last in two and 65536 the first in eight.
  const Case cases[] = {
      {kText, 5, false, {0x81, 0x05}},
      {kBinary, 125, true, {0x82, 0xFD, 0xA1, 0xB2, 0xC3, 0xD4}},
      {kBinary, 126, false, {0x82, 0x7E, 0x00, 0x7E}},
      {kPing, 0, true, {0x89, 0x80, 0xA1, 0xB2, 0xC3, 0xD4}},
      {kBinary, 65535, false, {0x82, 0x7E, 0xFF, 0xFF}},
      {kBinary, 65536, true,
       {0x82, 0xFF, 0, 0, 0, 0, 0, 0x01, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4}},
  };
  for (const auto& c : cases) {
    // The last case fills this array to its end: 2 + 8 + 4 = 14 bytes.
    std::uint8_t out[kMaxFrameHeader];
    const std::size_t n = write_frame_header(out, c.opcode, c.len, c.masked ? key : nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), c.header) << c.len;
  }
}

TEST(Frame, MaskingFromAnyOffsetUndoesItself) {
  const std::uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  // The protocol's example: "Hello" masked with this key.
  std::uint8_t hello[] = {'H', 'e', 'l', 'l', 'o'};
  apply_mask(hello, sizeof hello, key);
  EXPECT_EQ(std::vector<std::uint8_t>(hello, hello + 5),
            (std::vector<std::uint8_t>{0x7F, 0x9F, 0x4D, 0x51, 0x58}));

  // A payload unmasked in pieces, as frames arrive, equals the one unmasked whole.
  std::vector<std::uint8_t> whole(37);
  // 37 bytes make two blocks of 16 and five single bytes, so both the block step and the byte step
  // of apply_mask run.
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 7);
  auto pieces = whole;
  apply_mask(whole.data(), whole.size(), key);
  // The pieces start at 0, 11, 22 and 33, which begin at key bytes 0, 3, 2 and 1, so each turn of
  // the key is met. The last piece has only four bytes.
  for (std::size_t at = 0; at < pieces.size(); at += 11) {
    apply_mask(pieces.data() + at, std::min<std::size_t>(11, pieces.size() - at), key, at);
  }
  EXPECT_EQ(pieces, whole);
  // A second pass with the same key must bring the first values back.
  apply_mask(whole.data(), whole.size(), key);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(whole[i], static_cast<std::uint8_t>(i * 7));
  }
}

}  // namespace
}  // namespace halvo::websocket
