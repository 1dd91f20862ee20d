/*
 * Runs tables of address and prefix text through the parser and compares the text that comes back.
 * Parsing and formatting are thus checked together, including rejected forms, mapped addresses and
 * zones. A new case usually needs just another table row.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

namespace hl {
namespace {

TEST(IpAddress, ParseAndCanonicalText) {
  const struct {
    const char* in;
    // Passed as `allowZone`, so the same text can be accepted in one row and rejected in another.
    bool zone;
    const char* out;  // nullptr: rejected
  } cases[] = {
      {"10.0.0.1", false, "10.0.0.1"},
      {"255.255.255.255", false, "255.255.255.255"},
      {"256.0.0.1", false, nullptr},
      {"01.2.3.4", false, nullptr},
      {"1.2.3", false, nullptr},
      {"1.2.3.4.5", false, nullptr},
      {"1.2.3.", false, nullptr},
      {" 1.2.3.4", false, nullptr},
      {"::", false, "::"},
      {"::1", false, "::1"},
      {"2001:DB8:0:0:1:0:0:1", false, "2001:db8::1:0:0:1"},
      {"2001:db8:0:0:0:0:2:1", false, "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", false, "2001:db8:0:1:1:1:1:1"},
      {"fe80::1%5", true, "fe80::1%5"},
      {"fe80::1%5", false, nullptr},
      {"fe80::1%", true, nullptr},
      {"::ffff:1.2.3.4", false, "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", false, "::ffff:1.2.3.4"},
      {"64:ff9b::1.2.3.4", false, "64:ff9b::102:304"},
      {"1:2:3:4:5:6:7:8", false, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", false, "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8:9", false, nullptr},
      {"1::2::3", false, nullptr},
      {"1:2:3:4:5:6:7:8::", false, nullptr},
      {":1::", false, nullptr},
      {"1:", false, nullptr},
      {"12345::", false, nullptr},
      {"::1.2.3.4:5", false, nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", false, nullptr},
      {"g::", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = IpAddress::parse(c.in, c.zone);
    if (c.out == nullptr) {
      EXPECT_FALSE(parsed) << c.in;
    } else {
      // Stops the test before the dereference below, which needs a value.
      ASSERT_TRUE(parsed) << c.in;
      EXPECT_EQ(parsed->text(), c.out) << c.in;
    }
  }
}

TEST(IpAddress, MappedAndUnmapped) {
  auto mapped = *IpAddress::parse("::ffff:10.1.2.3", false);
  EXPECT_TRUE(mapped.isV4Mapped());
  EXPECT_TRUE(mapped.unmapped().isV4());
  EXPECT_EQ(mapped.unmapped().text(), "10.1.2.3");
  // Its first ten bytes are zero as in a mapped address, but bytes 10 and 11 are not 0xFF.
  EXPECT_FALSE(IpAddress::parse("::1", false)->isV4Mapped());
}

// The rows include a cut inside a byte (/9 and /10), both IPv4 extremes (/0 and /32) and a zone,
// which masking drops.
TEST(IpPrefix, MaskedClearsHostBits) {
  const struct {
    const char* address;
    uint8_t bits;
    const char* masked;
  } cases[] = {{"10.0.0.1", 24, "10.0.0.0/24"},   {"10.255.255.255", 9, "10.128.0.0/9"},
               {"1.2.3.4", 0, "0.0.0.0/0"},       {"1.2.3.4", 32, "1.2.3.4/32"},
               {"fd00::1:2", 64, "fd00::/64"},    {"fe80::1%3", 10, "fe80::/10"}};
  for (const auto& c : cases) {
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((IpPrefix{*IpAddress::parse(c.address, true), c.bits}.masked().text()), c.masked);
  }
}

TEST(IpPrefix, TextKeepsHostBits) {
  IpPrefix p{*IpAddress::parse("10.0.0.2", false), 24};
  EXPECT_EQ(p.text(), "10.0.0.2/24");
}

}  // namespace
}  // namespace hl
