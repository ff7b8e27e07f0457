// Values kept encrypted at rest: "enc:v1:" + base64(12-byte nonce ‖ AES-256-GCM ciphertext ‖
// 16-byte tag), bound to a label (the row's key) as associated data, so a value moved to
// another row does not open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexo::security {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";
inline constexpr std::size_t kSecretKeyBytes = 32;

// Throws std::runtime_error when the key is not 32 bytes or the cipher fails.
std::string seal(std::string_view key, std::string_view plaintext, std::string_view label);
// The plaintext, or nothing when `sealed` is not in the sealed form or does not open under this
// key and label (changed, truncated, another key).
std::optional<std::string> open_sealed(std::string_view key, std::string_view sealed,
                                       std::string_view label);
bool is_sealed(std::string_view value);

// Standard base64 (with padding) and its reading (nothing for invalid text).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vexo::security
