// Endpoints and allowed IPs: the value forms of the set request.
#include <gtest/gtest.h>

#include "engine/allowed_ip.h"
#include "engine/endpoint.h"

namespace hl::engine {
namespace {

// An IPv6 address needs brackets and an IPv4 address must not have them: 2001:db8::1:443 could be
// an address as a whole, so its port would be ambiguous. Ports run from 0 to 65535, host names are
// refused, and hex digits come back in lower case.
TEST(Endpoint, ParsesBothFormsAndWritesThemBack) {
  const struct {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"192.0.2.1:0", "192.0.2.1:0"},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443"},
      {"[fe80::1%eth0]:1", "[fe80::1%eth0]:1"},
      {"[fe80::1%12]:65535", "[fe80::1%12]:65535"},
      {"192.0.2.1:65536", nullptr},
      {"192.0.2.1", nullptr},
      {"192.0.2.1:", nullptr},
      {"192.0.2.1:-1", nullptr},
      {"example.com:80", nullptr},
      {"2001:db8::1:443", nullptr},
      {"[192.0.2.1]:80", nullptr},
      {"[2001:db8::1]", nullptr},
      {"[2001:db8::1]443", nullptr},
      {"[2001:db8::1", nullptr},
      {"[fe80::1%]:1", nullptr},
      {"[fe80::1%a]b]:1", nullptr},
      {"[fe80::1%a b]:1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto endpoint = Endpoint::parse(c.text);
    // A refusal is turned into a word, so both outcomes compare as text and a mismatch prints
    // readably.
    EXPECT_EQ(endpoint ? endpoint->text() : "refused", c.canonical ? c.canonical : "refused")
        << c.text;
  }
}

// Bits beyond the prefix length become zero. With /33 the first 32 bits keep 2001:db8 and one bit
// of ffff survives, giving 8000; with /13 the second octet keeps its top five bits, so 1 becomes
// 0. The length is required and ends at 32 or 128.
TEST(AllowedIp, ParsesAndClearsHostBits) {
  const struct {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/13", "10.0.0.0/13"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255/0", "0.0.0.0/0"},
      {"2001:DB8:ffff::1/33", "2001:db8:8000::/33"},
      {"::/0", "::/0"},
      {"::1/128", "::1/128"},
      {"10.0.0.0/33", nullptr},
      {"::/129", nullptr},
      {"10.0.0.0", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"fe80::1%eth0/64", nullptr},
      {"/8", nullptr},
  };
  for (const auto& c : cases) {
    auto prefix = parseAllowedIp(c.text);
    EXPECT_EQ(prefix ? prefix->text() : "refused", c.canonical ? c.canonical : "refused") << c.text;
  }
}

}  // namespace
}  // namespace hl::engine
