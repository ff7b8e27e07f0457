/*
 * Encrypts text values with AES-256-GCM through OpenSSL's EVP calls and wraps the result as
 * prefixed base64. seal writes nonce, ciphertext and tag into one buffer, and open_sealed cuts the
 * decoded buffer at the same offsets, so the two must change together. seal throws on failure,
 * while open_sealed returns nothing.
 */
#include "vexo/security/secret_box.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace vexo::security {

namespace {

// Twelve bytes is the default GCM nonce length in OpenSSL, so no call sets it.
constexpr int kNonce = 12;
constexpr int kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

bool is_sealed(std::string_view value) { return value.starts_with(kSealedPrefix); }

std::string seal(std::string_view key, std::string_view plaintext, std::string_view label) {
  if (key.size() != kSecretKeyBytes) throw std::runtime_error("the sealing key must be 32 bytes");
  // Five bytes of plaintext need 12 + 5 + 16 = 33 bytes; GCM adds no padding.
  std::string out(kNonce + plaintext.size() + kTag, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(out.data());
  // A nonce used twice under one key breaks GCM, so each call draws a new one.
  if (RAND_bytes(raw, kNonce) != 1) throw std::runtime_error("no random bytes for a nonce");
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // A null output pointer passes the label as associated data: covered by the tag but not stored.
  // It must come before the plaintext, and the tag can be read only after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), raw) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes_of(label), static_cast<int>(label.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), raw + kNonce, &n, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), raw + kNonce + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, raw + kNonce + plaintext.size()) != 1) {
    throw std::runtime_error("encryption failed");
  }
  return std::string(kSealedPrefix) + base64_encode(out);
}

std::optional<std::string> open_sealed(std::string_view key, std::string_view sealed,
                                       std::string_view label) {
  if (key.size() != kSecretKeyBytes || !is_sealed(sealed)) return std::nullopt;
  const auto blob = base64_decode(sealed.substr(kSealedPrefix.size()));
  // Fewer than 28 bytes would make the length below wrap around; exactly 28 is an empty plaintext.
  if (!blob || blob->size() < static_cast<std::size_t>(kNonce + kTag)) return std::nullopt;
  const auto* raw = bytes_of(*blob);
  const std::size_t len = blob->size() - kNonce - kTag;
  std::string out(len, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::string tag = blob->substr(kNonce + len);
  // The final call compares the tag. Until it succeeds the bytes in out are unverified, so a
  // failure discards them.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), raw) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes_of(label), static_cast<int>(label.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &n, raw + kNonce, static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + n, &n) != 1) {
    return std::nullopt;
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 2 bytes give 4 * (4 / 3) = 4.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace vexo::security
