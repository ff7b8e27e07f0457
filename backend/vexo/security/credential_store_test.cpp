// The credential key where no Secret Service answers (the bus address leads nowhere). The same
// suite runs again with an empty file of libsecret's name first on the loader's search path
// (CMakeLists.txt), where the library cannot be opened at all, and must behave the same.
#include "vexo/security/credential_store.h"

#include <gmock/gmock.h>

#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "vexo/config/settings.h"
#include "vexo/security/secret_box.h"

namespace vexo::security {
namespace {

using halvo::testing::mode_of;
using halvo::testing::read_file;

TEST(CredentialStore, WithoutAKeyringTheKeyIsKeptInAFileOfTheDataFolder) {
  halvo::testing::TempDir dir;
  halvo::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                                "unix:path=" + (dir / "no-bus").string());
  config::settings().DATA_DIR = dir / "data";
  const auto file = dir / "data" / ".credential_key";
  forget_credential_key();
  halvo::testing::LogCapture log;

  const std::string key = credential_key();
  ASSERT_EQ(key.size(), kSecretKeyBytes);
  std::string hex;
  for (unsigned char c : key) {
    hex += "0123456789abcdef"[c >> 4];
    hex += "0123456789abcdef"[c & 15];
  }
  EXPECT_EQ(read_file(file), hex);
  EXPECT_EQ(mode_of(file), 0600u);
  // One word on the Secret Service, one naming the file; nothing more while the key is kept.
  EXPECT_EQ(log.count("Secret Service"), 1u) << log.text();
  EXPECT_EQ(log.count("No credential store answered; the key is kept in " + file.string()), 1u);
  EXPECT_EQ(credential_key(), key);
  EXPECT_EQ(log.lines().size(), 2u) << log.text();

  // Looked up afresh, the key is the file's.
  forget_credential_key();
  EXPECT_EQ(credential_key(), key);
  const std::string sealed =
      seal_credential("{\"cookie\":\"SAPISID=abc\"}", "youtube_music_auth_headers");
  EXPECT_EQ(open_credential(sealed, "youtube_music_auth_headers"), "{\"cookie\":\"SAPISID=abc\"}");
  forget_credential_key();
}

}  // namespace
}  // namespace vexo::security
