/*
 * Checks tables of errno values and tool messages against the kind of failure each must give, then
 * the three shapes of the final text.
 */
#include "source_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace halvo::recap {
namespace {

TEST(SourceErrors, CodesAndMessagesBecomeWords) {
  struct Code {
    int err;
    // Changes the result only for the codes of a missing device: ENOENT means no sound server when
    // it is set and no device when it is not, while EBUSY stays busy even when it is set.
    bool server_down;
    SourceFailure want;
  } codes[] = {
      {ECONNREFUSED, false, SourceFailure::kNoSoundServer},
      // ALSA's default device without the sound server is the sound card, which may be absent.
      {ENOENT, true, SourceFailure::kNoSoundServer},
      {ENOENT, false, SourceFailure::kNoDevice},
      {ENODEV, false, SourceFailure::kNoDevice},
      {EBUSY, true, SourceFailure::kBusy},
      {EACCES, false, SourceFailure::kPermission},
      {EPERM, false, SourceFailure::kPermission},
      {EINVAL, true, SourceFailure::kOther},
  };
  for (const auto& c : codes)
    EXPECT_EQ(failure_of_errno(c.err, c.server_down), c.want) << c.err << " " << c.server_down;

  // The first text has two lines, which shows that a whole output can be passed in unsplit. An
  // empty one falls through to kOther.
  struct Message {
    const char* text;
    SourceFailure want;
  } messages[] = {
      {"Connection failure: Connection refused\npa_context_connect() failed: Connection refused",
       SourceFailure::kNoSoundServer},
      {"Stream error: Connection terminated", SourceFailure::kNoSoundServer},
      {"Stream error: No such entity", SourceFailure::kNoDevice},
      {"Connection failure: Access denied", SourceFailure::kPermission},
      {"Stream error: Device or resource busy", SourceFailure::kBusy},
      {"Stream error: Invalid argument", SourceFailure::kOther},
      {"", SourceFailure::kOther},
  };
  for (const auto& m : messages) EXPECT_EQ(failure_of_pulse_message(m.text), m.want) << m.text;

  EXPECT_EQ(describe_failure(SourceFailure::kNoSoundServer, "No such file or directory"),
            "no sound server is running (No such file or directory)");
  // Without a cause there are no empty parentheses, only the words.
  EXPECT_EQ(describe_failure(SourceFailure::kBusy, ""), kBusyWords);
  EXPECT_EQ(describe_failure(SourceFailure::kOther, "Invalid argument"), "Invalid argument");
}

}  // namespace
}  // namespace halvo::recap
