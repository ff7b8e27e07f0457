/*
 * Checks that accepted texts turn into the right UTC time, that malformed or out-of-range ones are
 * refused, and that both output forms can be read back without loss. A table pairs each input with
 * its stored form, so parser and formatter are tested together.
 */
#include "vexo/database/db_time.h"

#include <gtest/gtest.h>

namespace vexo::database {
namespace {

struct ParseCase {
  const char* input;
  const char* stored;  // nullptr: refused
};

TEST(DbTime, ParsesIso8601IntoUtc) {
  const ParseCase cases[] = {
      {"2024-05-01T12:30:45.123456", "2024-05-01 12:30:45.123456"},
      {"2024-05-01T12:30:45Z", "2024-05-01 12:30:45.000000"},
      {"2024-05-01t12:30:45z", "2024-05-01 12:30:45.000000"},
      {"2024-05-01 12:30:45.5", "2024-05-01 12:30:45.500000"},
      {"2024-05-01T12:30", "2024-05-01 12:30:00.000000"},
      {"2024-05-01", "2024-05-01 00:00:00.000000"},
      // Offsets are converted, across a day and a year boundary.
      {"2024-05-01T01:00:00+02:00", "2024-04-30 23:00:00.000000"},
      {"2023-12-31T23:30:00-0100", "2024-01-01 00:30:00.000000"},
      {"2024-05-01T12:00:00+05", "2024-05-01 07:00:00.000000"},
      // Digits past microseconds are dropped, not rounded.
      {"2024-05-01T12:00:00.1234569", "2024-05-01 12:00:00.123456"},
      {"1969-12-31T23:59:59.999999Z", "1969-12-31 23:59:59.999999"},
      {"2024-02-29T00:00:00", "2024-02-29 00:00:00.000000"},
      {"", nullptr},
      {"yesterday", nullptr},
      {"2023-02-29T00:00:00", nullptr},
      {"2024-13-01", nullptr},
      {"2024-05-01T24:00:00", nullptr},
      {"2024-05-01T12:60", nullptr},
      {"2024-05-01T12:00:61", nullptr},
      {"2024-05-01T12", nullptr},
      {"2024-05-01T12:00:00.", nullptr},
      {"2024-05-01T12:00:00 ", nullptr},
      {"2024-05-01T12:00:00+2", nullptr},
      {"2024-05-01T12:00:00+02:00junk", nullptr},
      {"24-05-01", nullptr},
      {"2024-5-1", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_iso8601(c.input);
    // A refused input has nothing to format, so the loop moves on before the optional is
    // dereferenced.
    if (!c.stored) {
      EXPECT_FALSE(parsed.has_value()) << c.input;
      continue;
    }
    // ASSERT ends the test here, because the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(to_db_text(*parsed), c.stored) << c.input;
  }
}

TEST(DbTime, StoredAndIsoFormsReadBack) {
  // utc_now() is already cut to microseconds, the precision of both texts, so the comparison can
  // be exact.
  const DbTime now = utc_now();
  EXPECT_EQ(parse_iso8601(to_db_text(now)), now);
  EXPECT_EQ(parse_iso8601(to_iso8601(now)), now);
  // A time without fraction or offset still prints six zeros and +00:00.
  EXPECT_EQ(to_iso8601(*parse_iso8601("2024-05-01 12:00:00")), "2024-05-01T12:00:00.000000+00:00");
}

}  // namespace
}  // namespace vexo::database
