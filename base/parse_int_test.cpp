/*
 * Pins down the accepted range of the integer parsers and the exact wording of their errors.
 */
#include "base/parse_int.h"

#include <gtest/gtest.h>

namespace hl {
namespace {

// Both ends of the signed range are tried with their first neighbour outside. Leading zeros and a
// plus sign are accepted, spaces are not. The row that is both too long and ends in a letter shows
// that a syntax error takes precedence over a range error.
TEST(ParseInt, SignedSixtyFourBits) {
  EXPECT_EQ(*parseInt64("0"), 0);
  EXPECT_EQ(*parseInt64("-42"), -42);
  EXPECT_EQ(*parseInt64("+42"), 42);
  EXPECT_EQ(*parseInt64("007"), 7);
  EXPECT_EQ(*parseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*parseInt64("-9223372036854775808"), INT64_MIN);
  const struct {
    const char* in;
    const char* error;
  } failures[] = {
      {"", R"(parsing "": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
      {"1a", R"(parsing "1a": invalid syntax)"},
      {" 1", R"(parsing " 1": invalid syntax)"},
      {"9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", R"(parsing "99999999999999999999x": invalid syntax)"},
  };
  for (const auto& f : failures) {
    auto r = parseInt64(f.in);
    ASSERT_FALSE(r) << f.in;
    EXPECT_EQ(r.error().message(), f.error);
  }
}

TEST(ParseInt, UnsignedWidth) {
  EXPECT_EQ(*parseUnsigned("4294967295", 32), 4294967295u);
  EXPECT_EQ(parseUnsigned("4294967296", 32).error().message(),
            R"(parsing "4294967296": value out of range)");
  // A minus sign is bad syntax for the unsigned parser, not a value out of range.
  EXPECT_EQ(parseUnsigned("-1", 32).error().message(), R"(parsing "-1": invalid syntax)");
  EXPECT_EQ(parseUnsigned("Off", 32).error().message(), R"(parsing "Off": invalid syntax)");
}

}  // namespace
}  // namespace hl
