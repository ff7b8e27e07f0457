/*
 * Runs constant_time_equals over a table of text pairs: equal, both empty, differing in the last
 * byte, of unequal length either way round, and with a null byte inside.
 */
#include "vexo/security/constant_time.h"

#include <gtest/gtest.h>

namespace vexo::security {
namespace {

TEST(ConstantTimeTest, EqualOnlyForTheSameBytes) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"abc", "abc", true}, {"", "", true},      {"abc", "abd", false},
      {"abc", "abcd", false}, {"", "a", false},  {"abcd", "abc", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace vexo::security
