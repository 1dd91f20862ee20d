/*
 * Drives the text parser and the encoding fallback with small configurations, on both variants
 * where their results may differ. The larger tests are tables whose rows give a text and either a
 * check on the parsed result or the exact error message. Success and failure are folded into one
 * string for the error tables, so that a single comparison covers both. The known bytes of the
 * shared test keys show which key reached which field. The last tests pass raw bytes in several
 * encodings and look at which attempt supplied the result or the error.
 */
#include "tunnelconf/parse.h"

#include <gtest/gtest.h>

#include "tunnelconf/load.h"
#include "tunnelconf/test_keys.h"

namespace hl {
namespace {

using testing::kPresharedKey;
using testing::kPrivateKey;
using testing::kPublicKey;

constexpr Variant kBoth[] = {Variant::kHushlink, Variant::kCorelink};
// Marks a text that parses, in the columns that otherwise hold an error message.
constexpr const char* kParses = "<parsed>";

// The extra lines follow a valid private key, so a failure comes from them alone, and they belong
// to [Interface] until they open another section.
std::string withInterface(std::string_view extra) {
  return std::string("[Interface]\nPrivateKey = ") + kPrivateKey + "\n" + std::string(extra);
}

// Extra lines land in the [Peer] section, after its required public key. To reach the interface
// again they must start with their own "[Interface]" header.
std::string withPeer(std::string_view extra) {
  return withInterface("[Peer]\nPublicKey = " + std::string(kPublicKey) + "\n" +
                       std::string(extra));
}

std::string errorOf(std::string_view text, Variant variant) {
  auto parsed = ParseTunnelConfig(text, "wg0", variant);
  return parsed ? kParses : parsed.error().message();
}

// Mixes spellings the parser forgives: a lower-case header and key, a trailing comment, a carriage
// return, no spaces around the equals sign and a blank line.
TEST(ParseTunnelConfig, FullConfiguration) {
  const std::string text = std::string("[interface]\n") +
                           "privatekey = " + kPrivateKey + "  # comment\n"
                           "ListenPort=51820\r\n"
                           "Address = 10.0.0.2/24, fd00::2/64\n"
                           "Address = 10.0.0.3\n"
                           "DNS = 1.1.1.1, corp.example, 2606:4700::1111\n"
                           "MTU = 1280\n"
                           "PreUp = echo up\n"
                           "Table = off\n"
                           "\n"
                           "[Peer]\n"
                           "PublicKey = " + kPublicKey + "\n"
                           "PresharedKey = " + kPresharedKey + "\n"
                           "AllowedIPs = 0.0.0.0/0, ::/0\n"
                           "Endpoint = [fe80::1%5]:51820\n"
                           "PersistentKeepalive = 25\n";
  for (Variant variant : kBoth) {
    auto parsed = ParseTunnelConfig(text, "wg0", variant);
    ASSERT_TRUE(parsed) << parsed.error().message();
    const TunnelConfig& c = *parsed;
    EXPECT_EQ(c.name, "wg0");
    EXPECT_EQ(c.interface.privateKey.bytes[0], 1);
    EXPECT_EQ(c.interface.listenPort, 51820);
    ASSERT_EQ(c.interface.addresses.size(), 3u);
    EXPECT_EQ(c.interface.addresses[0].text(), "10.0.0.2/24");
    EXPECT_EQ(c.interface.addresses[1].text(), "fd00::2/64");
    EXPECT_EQ(c.interface.addresses[2].text(), "10.0.0.3/32");
    // The list mixes servers and a search domain. The domain goes to dnsSearch, so the third item
    // becomes dns[1].
    ASSERT_EQ(c.interface.dns.size(), 2u);
    EXPECT_EQ(c.interface.dns[1].text(), "2606:4700::1111");
    EXPECT_EQ(c.interface.dnsSearch, std::vector<std::string>{"corp.example"});
    EXPECT_EQ(c.interface.mtu, 1280);
    EXPECT_EQ(c.interface.preUp, "echo up");
    EXPECT_TRUE(c.interface.tableOff);
    ASSERT_EQ(c.peers.size(), 1u);
    EXPECT_EQ(c.peers[0].publicKey.bytes[0], 33);
    EXPECT_EQ(c.peers[0].presharedKey.bytes[31], 0xAA);
    ASSERT_EQ(c.peers[0].allowedIPs.size(), 2u);
    EXPECT_EQ(c.peers[0].allowedIPs[1].text(), "::/0");
    // The brackets only separate the address from the port and are gone from the host, while the
    // zone after the percent sign stays.
    EXPECT_EQ(c.peers[0].endpoint.host, "fe80::1%5");
    EXPECT_EQ(c.peers[0].endpoint.port, 51820);
    EXPECT_EQ(c.peers[0].persistentKeepalive, 25);
  }
}

// A private key is all a file needs; peers are optional. The default MTU depends on the variant,
// 1420 against 0.
TEST(ParseTunnelConfig, Defaults) {
  auto hush = ParseTunnelConfig(withInterface(""), "wg0", Variant::kHushlink);
  auto core = ParseTunnelConfig(withInterface(""), "wg0", Variant::kCorelink);
  ASSERT_TRUE(hush && core);
  EXPECT_EQ(hush->interface.mtu, 1420);
  EXPECT_EQ(core->interface.mtu, 0);
  EXPECT_TRUE(hush->peers.empty());
  EXPECT_FALSE(hush->interface.tableOff);
}

// Rows at the edges of what is accepted: MTU 576 and 65535 are both inside the range, port 0 is
// allowed in an endpoint, a numbered table leaves tableOff false, and where a single-valued key is
// repeated the last line wins, as with ListenPort 1 and then 2.
TEST(ParseTunnelConfig, ValuesAcceptedByBothPrograms) {
  const struct {
    std::string text;
    std::function<void(const TunnelConfig&)> check;
  } cases[] = {
      {withInterface("PreUp = abc#def"), [](auto& c) { EXPECT_EQ(c.interface.preUp, "abc"); }},
      {withInterface("Table = 1234"), [](auto& c) { EXPECT_FALSE(c.interface.tableOff); }},
      {withInterface("Table = off\nTable = main"),
       [](auto& c) { EXPECT_FALSE(c.interface.tableOff); }},
      {withInterface("MTU = 576"), [](auto& c) { EXPECT_EQ(c.interface.mtu, 576); }},
      {withInterface("MTU = 65535"), [](auto& c) { EXPECT_EQ(c.interface.mtu, 65535); }},
      {withInterface("ListenPort = 1\nListenPort = 2"),
       [](auto& c) { EXPECT_EQ(c.interface.listenPort, 2); }},
      {withPeer("PersistentKeepalive = off"),
       [](auto& c) { EXPECT_EQ(c.peers[0].persistentKeepalive, 0); }},
      {withPeer("Endpoint = 1.2.3.4:0"), [](auto& c) { EXPECT_EQ(c.peers[0].endpoint.port, 0); }},
      {withPeer("Endpoint = vpn.example.com:51820"),
       [](auto& c) { EXPECT_EQ(c.peers[0].endpoint.host, "vpn.example.com"); }},
      {withPeer("Endpoint = [::ffff:1.2.3.4]:1"),
       [](auto& c) { EXPECT_EQ(c.peers[0].endpoint.host, "::ffff:1.2.3.4"); }},
      {withPeer("[Interface]\nListenPort = 5"), [](auto& c) { EXPECT_EQ(c.peers.size(), 1u); }},
      {withPeer("[Peer]\nPublicKey = " + std::string(kPublicKey)),
       [](auto& c) { EXPECT_EQ(c.peers.size(), 2u); }},
      {"\xc2\xa0[Interface]\t\nPrivateKey=" + std::string(kPrivateKey) + "\xe3\x80\x80",
       [](auto& c) { EXPECT_EQ(c.interface.privateKey.bytes[1], 2); }},
      {withInterface("PrivateKey = " + std::string(testing::kZeroKey)),
       [](auto& c) { EXPECT_TRUE(c.interface.privateKey.isZero()); }},
  };
  for (Variant variant : kBoth) {
    for (const auto& c : cases) {
      auto parsed = ParseTunnelConfig(c.text, "wg0", variant);
      ASSERT_TRUE(parsed) << c.text << "\n" << parsed.error().message();
      c.check(*parsed);
    }
  }
}

struct ErrorCase {
  std::string text;
  std::string hushlink;  // the expected error, or kParses
  std::string corelink;
};

// The order of checks decides several messages. "Jc = 65536" is out of range for one variant,
// while the other does not know the key and never reads the value. Text the integer parser cannot
// take gives a "parsing" message; a number that is read but lies outside the bounds, such as MTU
// 575, gives the "Invalid" message.
TEST(ParseTunnelConfig, ErrorsOfEachProgram) {
  const std::string bad33 = std::string(kPublicKey).substr(0, 40) + "AAA=";
  const ErrorCase cases[] = {
      {"[ Interface ]\nPrivateKey = x", R"(Line must occur in a section: "[ Interface ]")",
       R"(Line must occur in a section: "[ Interface ]")"},
      {"\xef\xbb\xbf[Interface]\nPrivateKey = " + std::string(kPrivateKey),
       "Line must occur in a section: \"\\ufeff[Interface]\"",
       "Line must occur in a section: \"\\ufeff[Interface]\""},
      {withInterface("Address"), R"(Config key is missing an equals separator: "Address")",
       R"(Config key is missing an equals separator: "Address")"},
      {withInterface("Nonsense ="), R"(Key must have a value: "Nonsense =")",
       R"(Key must have a value: "Nonsense =")"},
      {withInterface("FooBar = 1"), R"(Invalid key for [Interface] section: "foobar")",
       R"(Invalid key for [Interface] section: "foobar")"},
      {withPeer("ListenPort = 1"), R"(Invalid key for [Peer] section: "listenport")",
       R"(Invalid key for [Peer] section: "listenport")"},
      {withInterface("Jc = 3"), kParses, R"(Invalid key for [Interface] section: "jc")"},
      {withInterface("Jc = 65536"), R"(Invalid junkPacketCount: "65536")",
       R"(Invalid key for [Interface] section: "jc")"},
      {withInterface("S2 = -1"), R"(Invalid responsePacketJunkSize: "-1")",
       R"(Invalid key for [Interface] section: "s2")"},
      {withInterface("H4 = 4294967296"), R"(Invalid transportPacketMagicHeader: "4294967296")",
       R"(Invalid key for [Interface] section: "h4")"},
      {withInterface("H1 = x"), R"(parsing "x": invalid syntax)",
       R"(Invalid key for [Interface] section: "h1")"},
      {withInterface("Table = Off"), R"(parsing "Off": invalid syntax)",
       R"(parsing "Off": invalid syntax)"},
      {withInterface("Table = 4294967296"), R"(parsing "4294967296": value out of range)",
       R"(parsing "4294967296": value out of range)"},
      {withInterface("MTU = 575"), R"(Invalid MTU: "575")", R"(Invalid MTU: "575")"},
      {withInterface("MTU = 99999999999999999999"),
       R"(parsing "99999999999999999999": value out of range)",
       R"(parsing "99999999999999999999": value out of range)"},
      {withInterface("ListenPort = 65536"), R"(Invalid port: "65536")", R"(Invalid port: "65536")"},
      {withInterface("PrivateKey = abc"),
       R"(Invalid key: illegal base64 data at input byte 3: "[redacted]")",
       R"(Invalid key: illegal base64 data at input byte 3: "[redacted]")"},
      {withInterface("PrivateKey = " + bad33.substr(0, 40)),
       R"(Keys must decode to exactly 32 bytes: "[redacted]")",
       R"(Keys must decode to exactly 32 bytes: "[redacted]")"},
      {withInterface("[Peer]\nPublicKey = " + bad33.substr(0, 40)),
       "Keys must decode to exactly 32 bytes: \"" + bad33.substr(0, 40) + "\"",
       "Keys must decode to exactly 32 bytes: \"" + bad33.substr(0, 40) + "\""},
      {withInterface("Address = 10.0.0.2/33"),
       R"(Invalid network prefix length: "10.0.0.2/33")", R"(Invalid IP address: : "10.0.0.2/33")"},
      {withInterface("Address = 10.0.0.256"), R"(Invalid IP address: "10.0.0.256")",
       R"(Invalid IP address: : "10.0.0.256")"},
      {withInterface("Address = fe80::1%5"), R"(Invalid IP address: "fe80::1%5")", kParses},
      {withInterface("Address = fe80::1%5/64"), R"(Invalid IP address: "fe80::1%5/64")",
       R"(Invalid IP address: : "fe80::1%5/64")"},
      {withInterface("Address = 10.0.0.2/+8"), kParses, R"(Invalid IP address: : "10.0.0.2/+8")"},
      {withInterface("Address = 10.0.0.1,,10.0.0.2"),
       R"(Two commas in a row: "10.0.0.1,,10.0.0.2")",
       R"(Two commas in a row: "10.0.0.1,,10.0.0.2")"},
      {withPeer("AllowedIPs = 0.0.0.0/0,"), R"(Two commas in a row: "0.0.0.0/0,")",
       R"(Two commas in a row: "0.0.0.0/0,")"},
      {withPeer("PersistentKeepalive = 65536"), R"(Invalid persistent keepalive: "65536")",
       R"(Invalid persistent keepalive: "65536")"},
      {withPeer("PersistentKeepalive = Off"), R"(parsing "Off": invalid syntax)",
       R"(parsing "Off": invalid syntax)"},
      {withPeer("Endpoint = 1.2.3.4"), R"(Missing port from endpoint: "1.2.3.4")",
       R"(Missing port from endpoint: "1.2.3.4")"},
      {withPeer("Endpoint = :51820"), R"(Invalid endpoint host: "")",
       R"(Invalid endpoint host: "")"},
      {withPeer("Endpoint = ::1:51820"), R"(Brackets must contain an IPv6 address: "::1")",
       R"(Brackets must contain an IPv6 address: "::1")"},
      {withPeer("Endpoint = [1.2.3.4]:5"), R"(Brackets must contain an IPv6 address: "[1.2.3.4]")",
       R"(Brackets must contain an IPv6 address: "[1.2.3.4]")"},
      {withPeer("Endpoint = [%5]:5"), R"(Brackets must contain an IPv6 address: "[%5]")",
       R"(Brackets must contain an IPv6 address: "[%5]")"},
      {withPeer("Endpoint = 1.2.3.4:99999"), R"(Invalid port: "99999")", R"(Invalid port: "99999")"},
      {withPeer("Endpoint = host:x"), R"(parsing "x": invalid syntax)",
       R"(parsing "x": invalid syntax)"},
      {"[Interface]\nListenPort = 1",
       R"(An interface must have a private key: "[none specified]")",
       R"(An interface must have a private key: "[none specified]")"},
      {withInterface("[Peer]\nAllowedIPs = 10.0.0.0/8"),
       R"(All peers must have public keys: "[none specified]")",
       R"(All peers must have public keys: "[none specified]")"},
      {withInterface("[Peer]\nPublicKey = " + std::string(testing::kZeroKey)),
       R"(All peers must have public keys: "[none specified]")",
       R"(All peers must have public keys: "[none specified]")"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(errorOf(c.text, Variant::kHushlink), c.hushlink) << c.text;
    EXPECT_EQ(errorOf(c.text, Variant::kCorelink), c.corelink) << c.text;
  }
}

// Keys can reach a message from a value that does not decode, from a line outside a section or
// from a malformed line. Forty base64 characters decode to 40 / 4 * 3 = 30 bytes, which is why the
// cut keys fail on their length.
TEST(ParseTunnelConfig, SecretKeysAreRedactedInErrors) {
  const std::string privateKey(kPrivateKey), presharedKey(kPresharedKey);
  // The last rows leave out or misplace the equals sign. In "PrivateKey <key>" the key's own
  // padding is the first equals sign, so nothing follows it and the value counts as empty. Cutting
  // the preshared key to 43 characters removes that padding, so no sign is left at all. With " =
  // x" appended, the private key becomes part of the looked-up name and must be redacted there
  // too.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {withInterface("PrivateKey = " + privateKey + "x"),
       R"(Invalid key: illegal base64 data at input byte 43: "[redacted]")"},
      {withInterface("PrivateKey = " + privateKey.substr(0, 40)),
       R"(Keys must decode to exactly 32 bytes: "[redacted]")"},
      {withPeer("PresharedKey = " + presharedKey + "x"),
       R"(Invalid key: illegal base64 data at input byte 43: "[redacted]")"},
      {withPeer("presharedkey=" + presharedKey.substr(0, 40)),
       R"(Keys must decode to exactly 32 bytes: "[redacted]")"},
      {"PrivateKey = " + privateKey, R"(Line must occur in a section: "PrivateKey = [redacted]")"},
      {"\xef\xbb\xbfPrivateKey = " + privateKey,
       R"(Line must occur in a section: "\ufeffPrivateKey = [redacted]")"},
      {withInterface("PrivateKey " + privateKey),
       R"(Key must have a value: "PrivateKey [redacted]")"},
      {withPeer("PresharedKey: " + presharedKey.substr(0, 43)),
       R"(Config key is missing an equals separator: "PresharedKey: [redacted]")"},
      {withInterface("PrivateKey " + privateKey + " = x"),
       R"(Invalid key for [Interface] section: "privatekey [redacted]")"},
  };
  for (Variant variant : kBoth) {
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.text, variant), c.error) << c.text;
  }
  // Lines of other keys are shown whole.
  EXPECT_EQ(errorOf("ListenPort = 1", Variant::kHushlink),
            R"(Line must occur in a section: "ListenPort = 1")");
}

// The text is valid, so only the name can be the cause of the error.
TEST(ParseTunnelConfig, InvalidNameIsRefusedFirst) {
  auto parsed = ParseTunnelConfig(withInterface(""), "bad name", Variant::kHushlink);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), R"(Tunnel name is not valid: "bad name")");
}

// An IPv4-mapped address has 96 fixed bits before its IPv4 part. Where the mapping is undone, the
// length drops by 96: /120 becomes /24, and a missing length means /32. A length of 64 is shorter
// than those 96 bits, so that prefix cannot become an IPv4 one and stays IPv6.
TEST(ParseTunnelConfig, IpvFourMappedPrefixes) {
  const std::string text = withInterface("Address = ::ffff:10.0.0.1, ::ffff:10.0.0.0/120, ::ffff:0:0/64");
  auto hush = ParseTunnelConfig(text, "wg0", Variant::kHushlink);
  auto core = ParseTunnelConfig(text, "wg0", Variant::kCorelink);
  ASSERT_TRUE(hush && core);
  EXPECT_EQ(hush->interface.addresses[0].text(), "10.0.0.1/32");
  EXPECT_EQ(hush->interface.addresses[1].text(), "10.0.0.0/24");
  EXPECT_EQ(hush->interface.addresses[2].text(), "::ffff:0.0.0.0/64");
  // This variant keeps the mapped form, with lengths counted over 128 bits.
  EXPECT_EQ(core->interface.addresses[0].text(), "::ffff:10.0.0.1/128");
  EXPECT_EQ(core->interface.addresses[1].text(), "::ffff:10.0.0.0/120");
}

// Takes the tops of the ranges: 65535 is the largest uint16_t, for S2, and 4294967295 the largest
// uint32_t, for H1. ErrorsOfEachProgram has the values one above them, 65536 and 4294967296, which
// are refused.
TEST(ParseTunnelConfig, HushlinkObfuscationValues) {
  auto parsed = ParseTunnelConfig(
      withInterface("Jc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nS2 = 65535\nH1 = 4294967295\nH4 = 7"),
      "wg0", Variant::kHushlink);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const TunnelInterface& in = parsed->interface;
  EXPECT_EQ(in.jc, 4);
  EXPECT_EQ(in.jmin, 40);
  EXPECT_EQ(in.jmax, 70);
  EXPECT_EQ(in.s2, 65535);
  EXPECT_EQ(in.h1, 4294967295u);
  EXPECT_EQ(in.h4, 7u);
}

// An item that is not accepted as a server becomes a search domain, without an error. So a zone
// that one variant refuses in an address moves the same item from dns to dnsSearch.
TEST(ParseTunnelConfig, DnsServersAndZones) {
  const std::string text = withInterface("DNS = 1.1.1.1, corp.example, fe80::53%3");
  auto hush = ParseTunnelConfig(text, "wg0", Variant::kHushlink);
  auto core = ParseTunnelConfig(text, "wg0", Variant::kCorelink);
  ASSERT_TRUE(hush && core);
  EXPECT_EQ(hush->interface.dns.size(), 1u);
  EXPECT_EQ(hush->interface.dnsSearch, (std::vector<std::string>{"corp.example", "fe80::53%3"}));
  EXPECT_EQ(core->interface.dns.size(), 2u);
  EXPECT_EQ(core->interface.dns[1].text(), "fe80::53%3");
}

TEST(RemoveDuplicateEntries, KeepsFirstOfEachCanonicalText) {
  auto parsed = ParseTunnelConfig(
      withPeer("AllowedIPs = 10.0.0.0/8, 10.0.0.0/8, fd00::/8, FD00:0::/8\n"
               "[Interface]\nAddress = 10.0.0.1/24, 10.0.0.2/24, 10.0.0.1/24\n"
               "DNS = 1.1.1.1, a.example, 1.1.1.1, a.example"),
      "wg0", Variant::kHushlink);
  ASSERT_TRUE(parsed);
  // Parsing itself keeps duplicates; they go only in this separate step, which changes the
  // configuration in place.
  RemoveDuplicateEntries(*parsed);
  ASSERT_EQ(parsed->interface.addresses.size(), 2u);
  EXPECT_EQ(parsed->interface.addresses[1].text(), "10.0.0.2/24");
  EXPECT_EQ(parsed->interface.dns.size(), 1u);
  EXPECT_EQ(parsed->interface.dnsSearch.size(), 2u);  // search domains are kept as written
  ASSERT_EQ(parsed->peers[0].allowedIPs.size(), 2u);
  EXPECT_EQ(parsed->peers[0].allowedIPs[1].text(), "fd00::/8");
}

// Widens ASCII to two bytes a character by adding a zero byte: "A" becomes 00 41 in big-endian and
// 41 00 in little-endian order. Other characters would need a real conversion.
std::vector<uint8_t> utf16(std::string_view ascii, bool bigEndian, bool mark) {
  std::vector<uint8_t> out;
  if (mark) out = bigEndian ? std::vector<uint8_t>{0xFE, 0xFF} : std::vector<uint8_t>{0xFF, 0xFE};
  for (char c : ascii) {
    if (bigEndian) out.push_back(0);
    out.push_back(static_cast<uint8_t>(c));
    if (!bigEndian) out.push_back(0);
  }
  return out;
}

// In the UTF-16 files the zero bytes keep the first line from matching "[Interface]", so the raw
// attempt fails outside a section and the later ones get their turn. The plain file parses at
// once.
TEST(ParseWithEncodingFallback, ReadsEachEncoding) {
  const std::string text = withPeer("AllowedIPs = 10.0.0.0/8");
  const std::vector<std::vector<uint8_t>> files = {
      {text.begin(), text.end()},
      utf16(text, false, true),
      utf16(text, true, true),
      utf16(text, true, false),
      utf16(text, false, false),
  };
  for (const auto& bytes : files) {
    auto parsed = ParseWithEncodingFallback(bytes, "wg0", Variant::kHushlink);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->peers.size(), 1u);
  }
}

TEST(ParseWithEncodingFallback, InvalidUtf8IsReplacedOnlyAfterTheRawAttemptFails) {
  // A stray byte in a comment is harmless as it is; in a search domain it becomes U+FFFD.
  std::string text = withInterface("DNS = a\xff.example\nListenPort = 1 # \xfe");
  auto parsed = ParseWithEncodingFallback({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                                          "wg0", Variant::kHushlink);
  ASSERT_TRUE(parsed);
  // The byte 0xff is still there: the raw attempt succeeded, so its result was returned without
  // any replacement.
  EXPECT_EQ(parsed->interface.dnsSearch[0], "a\xff.example");
}

// The text fails in every encoding. Read as UTF-16 it would turn into other characters, so the
// first attempt's message is the one that shows the line as it was written.
TEST(ParseWithEncodingFallback, ReportsTheRawAttemptsError) {
  const std::string text = "junk line\n";
  auto parsed = ParseWithEncodingFallback({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                                          "wg0", Variant::kCorelink);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), R"(Line must occur in a section: "junk line")");
}

}  // namespace
}  // namespace hl
