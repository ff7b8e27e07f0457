/*
 * Converts between bytes and Base64 text and makes the random values and the challenge of a PKCE
 * sign-in. Both encoders end in EVP_EncodeBlock and both decoders in EVP_DecodeBlock; the
 * base64url pair maps the two differing characters and handles the padding around those calls. The
 * verifier, state and challenge functions build on the base64url encoder.
 */
#include "vexo/llm/pkce.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <vector>

namespace vexo::llm {

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 4 input bytes reserve 9, and
  // the resize to n leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // These two are refused here because the base64url decoder that does the work below would accept
  // them.
  for (char c : text)
    if (c == '-' || c == '_') return std::nullopt;
  std::string url(text);
  for (char& c : url) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return base64url_decode(url);
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single left-over character carries 6 bits, too few for a byte, so no valid text has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string std_text;
  std_text.reserve(text.size() + 3);
  for (char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain)
      std_text += c;
    else if (c == '-')
      std_text += '+';
    else if (c == '_')
      std_text += '/';
    else
      return std::nullopt;
  }
  // Brings the text back to whole groups of four: "Zg" gets two signs, decodes to 3 bytes and is
  // cut to 1.
  const std::size_t padding = (4 - std_text.size() % 4) % 4;
  std_text.append(padding, '=');
  std::string out(std_text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(std_text.data()),
                                static_cast<int>(std_text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that the padding stands for as zeros.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string random_base64url(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("The random source failed");
  }
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
}

std::string new_code_verifier() { return random_base64url(64); }

std::string new_oauth_state() { return random_base64url(32); }

std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace vexo::llm
