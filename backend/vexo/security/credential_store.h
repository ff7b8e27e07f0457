// The key that seals the service credentials the backend stores (secret_box.h). It lives in the
// desktop's Secret Service (libsecret; one item with the attribute purpose = "vexo-credentials"),
// made on first need; when no Secret Service answers, in DATA_DIR/.credential_key (mode 0600,
// written atomically), with one warning naming the file.
//
// Blocking (D-Bus and files): callers on the loop go through net::offload.
// Thread: any thread; the key is looked up once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexo::security {

// 32 bytes. Throws std::runtime_error when neither place can hold a key.
std::string credential_key();
// Forgets the key looked up (tests that change the data folder or the bus).
void forget_credential_key();

// `plaintext` sealed under the credential key, bound to `label`.
std::string seal_credential(std::string_view plaintext, std::string_view label);
// A stored value read back: a sealed one opened (nothing when it does not open: a warning is
// logged, never the value), any other value as it is (stored before values were sealed).
std::optional<std::string> open_credential(std::string_view stored, std::string_view label);

}  // namespace vexo::security
