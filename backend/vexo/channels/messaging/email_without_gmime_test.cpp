// The e-mail adapter where GMime cannot be opened. Run only by the test that puts an empty file
// of the library's name first on the loader's search path (CMakeLists.txt): the loader finds the
// name but no library there.
#include <gmock/gmock.h>

#include <stdexcept>

#include "testing/run_io.h"
#include "vexo/channels/messaging/adapters.h"

namespace vexo::messaging {
namespace {

TEST(EmailWithoutGmime, EverySendFailsNamingTheLibrary) {
  // The second send tries the library again and fails alike.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      halvo::testing::run_io(make_email_channel()->send("ana@x.example", "body", {}));
      ADD_FAILURE() << "sent without GMime";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(),
                  ::testing::StartsWith("SMTP error: the e-mail writer cannot be loaded ("));
      EXPECT_THAT(e.what(), ::testing::HasSubstr(HALVO_GMIME_SONAME));
    }
  }
}

}  // namespace
}  // namespace vexo::messaging
