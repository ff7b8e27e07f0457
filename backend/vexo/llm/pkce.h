// PKCE (RFC 7636, method S256) and the random values of a sign-in, on OpenSSL's CSPRNG.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::llm {

// Standard Base64 with padding (RFC 4648 §4).
std::string base64_encode(std::string_view bytes);
// Decodes standard Base64 (padding optional); nothing when it is not Base64.
std::optional<std::string> base64_decode(std::string_view text);
// base64url without padding (RFC 4648 §5).
std::string base64url_encode(std::string_view bytes);
// Decodes base64url text with or without padding; nothing when it is not base64url.
std::optional<std::string> base64url_decode(std::string_view text);

// `n` bytes from the cryptographic random source, base64url without padding. Throws
// std::runtime_error when the source fails.
std::string random_base64url(std::size_t n);

// A code verifier: 64 random bytes, 86 characters.
std::string new_code_verifier();
// An OAuth state: 32 random bytes, 43 characters.
std::string new_oauth_state();
// base64url(SHA-256(ASCII bytes of the verifier)), without padding.
std::string s256_challenge(std::string_view verifier);

}  // namespace vexo::llm
