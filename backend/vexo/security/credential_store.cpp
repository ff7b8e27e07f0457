#include "vexo/security/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include "vexo/config/settings.h"
#include "vexo/security/secret_box.h"
#include "vexo/utils/first_use_library.h"

namespace vexo::security {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPurpose = "vexo-credentials";

// libsecret, opened the first time the key is looked up: linked in, it and the GIO and libgcrypt
// it brings would be loaded at every start of the backend, which needs the key only when a
// credential is stored or read. Its functions are called through these pointers, typed
// after its own declarations.
struct Secret {
  decltype(&::secret_password_lookup_sync) password_lookup_sync;
  decltype(&::secret_password_store_sync) password_store_sync;
  decltype(&::secret_password_free) password_free;
  decltype(&::g_error_free) g_error_free;
  decltype(&::g_clear_error) g_clear_error;
};

// GLib's error functions are looked up through libsecret's handle, whose search covers the
// libraries it was linked to: the GLib that made the errors.
bool bind_secret(void* lib, Secret& s) {
  using utils::bind_symbol;
  return bind_symbol(lib, s.password_lookup_sync, "secret_password_lookup_sync") &&
         bind_symbol(lib, s.password_store_sync, "secret_password_store_sync") &&
         bind_symbol(lib, s.password_free, "secret_password_free") &&
         bind_symbol(lib, s.g_error_free, "g_error_free") &&
         bind_symbol(lib, s.g_clear_error, "g_clear_error");
}

// By the name the build found (HALVO_SECRET_SONAME, from CMake).
utils::FirstUseLibrary<Secret> secret_library(HALVO_SECRET_SONAME, bind_secret);

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.halvo.phone.Credentials",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() != 2 * kSecretKeyBytes) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = hex[i + static_cast<std::size_t>(k)];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    out += static_cast<char>(v);
  }
  return out;
}

std::string new_key() {
  std::string key(kSecretKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
    throw std::runtime_error("no random bytes for the credential key");
  return key;
}

// The Secret Service's key: found, made and stored, or nothing when the service does not answer
// (or libsecret, which talks to it, cannot be opened).
std::optional<std::string> keyring_key() {
  std::string why;
  const Secret* secret = secret_library.get(&why);
  if (!secret) {
    spdlog::warn("Secret Service cannot be reached: {}", why);
    return std::nullopt;
  }
  GError* error = nullptr;
  gchar* found = secret->password_lookup_sync(credential_schema(), nullptr, &error, "purpose",
                                              kPurpose, nullptr);
  if (error) {
    spdlog::warn("Secret Service lookup failed: {}", error->message);
    secret->g_error_free(error);
    return std::nullopt;
  }
  if (found) {
    auto key = from_hex(found);
    secret->password_free(found);
    if (key) return key;
  }
  const std::string key = new_key();
  const std::string hex = to_hex(key);
  // The default collection, else the login keyring (a desktop whose default alias is unset).
  for (const char* collection : {SECRET_COLLECTION_DEFAULT, "/org/freedesktop/secrets/collection/login"}) {
    const gboolean stored =
        secret->password_store_sync(credential_schema(), collection, "Halvo Zadaz credential key",
                                    hex.c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (stored && !error) return key;
    if (error) {
      spdlog::warn("Secret Service store in {} failed: {}", collection, error->message);
      secret->g_clear_error(&error);
    }
  }
  return std::nullopt;
}

// The key file's key, made when missing (written to a temporary file, then renamed).
std::string file_key(const fs::path& path) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      if (auto key = from_hex(text.str())) return *key;
    }
  }
  const std::string key = new_key();
  const std::string hex = to_hex(key);
  fs::create_directories(path.parent_path());
  std::string tmp = (path.parent_path() / ".credential_key.XXXXXX").string();
  const int fd = ::mkstemp(tmp.data());  // 0600
  if (fd < 0) throw std::system_error(errno, std::generic_category(), tmp);
  bool ok = ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()) &&
            ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), path.string());
  }
  return key;
}

std::mutex key_mutex;
std::optional<std::string> cached_key;

}  // namespace

std::string credential_key() {
  std::lock_guard lock(key_mutex);
  if (cached_key) return *cached_key;
  if (auto key = keyring_key()) {
    cached_key = *key;
    return *key;
  }
  const fs::path path = config::settings().DATA_DIR / ".credential_key";
  spdlog::warn("No credential store answered; the key is kept in {}", path.string());
  cached_key = file_key(path);
  return *cached_key;
}

void forget_credential_key() {
  std::lock_guard lock(key_mutex);
  cached_key.reset();
}

std::string seal_credential(std::string_view plaintext, std::string_view label) {
  return seal(credential_key(), plaintext, label);
}

std::optional<std::string> open_credential(std::string_view stored, std::string_view label) {
  if (!is_sealed(stored)) return std::string(stored);
  auto opened = open_sealed(credential_key(), stored, label);
  if (!opened) spdlog::warn("The stored {} could not be decrypted; it is ignored", label);
  return opened;
}

}  // namespace vexo::security
