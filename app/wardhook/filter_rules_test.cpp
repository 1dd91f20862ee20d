/*
 * Checks parse_subnet on prefixes of both families, then on texts it has to refuse.
 */
#include "app/wardhook/filter_rules.h"

#include <gtest/gtest.h>

namespace hl::wardhook {
namespace {

// The /12, /7 and /10 cases end inside a byte or group, and the two texts without a slash expect a
// full mask.
TEST(ParseSubnet, PrefixBitsBecomeTheMask) {
  struct Case {
    const char* text;
    const char* address;
    const char* mask;
  } cases[] = {
      {"172.16.0.0/12", "172.16.0.0", "255.240.0.0"},
      {"10.0.0.0/8", "10.0.0.0", "255.0.0.0"},
      {"192.168.1.7", "192.168.1.7", "255.255.255.255"},
      {"fc00::/7", "fc00::", "fe00::"},
      {"fe80::/10", "fe80::", "ffc0::"},
      {"::1", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    auto subnet = parse_subnet(c.text);
    ASSERT_TRUE(subnet) << c.text;
    EXPECT_EQ(subnet->address.text(), c.address) << c.text;
    EXPECT_EQ(subnet->mask.text(), c.mask) << c.text;
  }
}

TEST(ParseSubnet, RejectsOversizedPrefixesAndBadText) {
  // 33 and 129 are one past each family's width. A slash with nothing after it is refused, not
  // read as a single host.
  for (const char* text : {"10.0.0.0/33", "fe80::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/x"}) {
    EXPECT_FALSE(parse_subnet(text)) << text;
  }
  EXPECT_TRUE(parse_subnet("10.0.0.0/32"));
  EXPECT_TRUE(parse_subnet("fe80::/128"));
}

}  // namespace
}  // namespace hl::wardhook
