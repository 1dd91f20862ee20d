/*
 * Checks the building blocks under the data plane one at a time: telling datagrams apart, reading
 * inner IP headers, refusing repeated counters, finding the longest matching prefix and making
 * growing time stamps. Three tests walk tables of cases. The classification cases stand alone,
 * while each replay step depends on the window that the earlier steps left, so its order matters.
 * The random prefix test has no table of answers and works out each one with a slow scan instead.
 */
#include "engine/dataplane/wire.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "engine/dataplane/ip_packet.h"
#include "engine/dataplane/prefix_table.h"
#include "engine/dataplane/replay_window.h"
#include "engine/dataplane/tai64n.h"

namespace hl::engine::dataplane {
namespace {

// The filler 0xee makes a header read from an untouched place 0xeeeeeeee, which no case expects. A
// size without room for the header leaves the filler alone, which serves the datagrams of 0 and 3
// bytes.
std::vector<uint8_t> datagram(size_t size, size_t headerAt, uint32_t header) {
  std::vector<uint8_t> bytes(size, 0xee);
  if (size >= headerAt + 4) storeLe32(bytes.data() + headerAt, header);
  return bytes;
}

TEST(Wire, ClassifiesByLengthAndHeader) {
  const Obfuscation plain;
  // The two prefixes differ and neither is zero, so using one handshake kind's offset for the
  // other shows up.
  const Obfuscation obfuscated{.jc = 2, .jmin = 10, .jmax = 20, .s1 = 7, .s2 = 9,
                               .h1 = 1001, .h2 = 1002, .h3 = 1003, .h4 = 1004};
  struct Case {
    const Obfuscation* values;
    std::vector<uint8_t> bytes;
    std::optional<MessageKind> kind;
    size_t prefix;
  };
  // Bare handshakes are 148 and 92 bytes, and prefixes add to that: 7 + 148 = 155 and 9 + 92 =
  // 101. The header 0x101 shares its lowest byte with 1, so it passes only if fewer than 32 bits
  // are compared. A 155-byte datagram with 1001 at offset 0 is refused because the header is
  // looked for at offset 7.
  const Case cases[] = {
      {&plain, datagram(148, 0, 1), MessageKind::kInitiation, 0},
      {&plain, datagram(92, 0, 2), MessageKind::kResponse, 0},
      {&plain, datagram(64, 0, 3), MessageKind::kCookieReply, 0},
      {&plain, datagram(32, 0, 4), MessageKind::kTransport, 0},
      {&plain, datagram(1500, 0, 4), MessageKind::kTransport, 0},
      {&plain, datagram(31, 0, 4), std::nullopt, 0},   // no room for a tag
      {&plain, datagram(149, 0, 1), std::nullopt, 0},  // wrong length for its header
      {&plain, datagram(148, 0, 0x101), std::nullopt, 0},
      {&plain, datagram(3, 0, 0), std::nullopt, 0},
      {&plain, datagram(0, 0, 0), std::nullopt, 0},
      {&obfuscated, datagram(155, 7, 1001), MessageKind::kInitiation, 7},
      {&obfuscated, datagram(101, 9, 1002), MessageKind::kResponse, 9},
      {&obfuscated, datagram(64, 0, 1003), MessageKind::kCookieReply, 0},
      {&obfuscated, datagram(100, 0, 1004), MessageKind::kTransport, 0},
      {&obfuscated, datagram(148, 0, 1), std::nullopt, 0},  // a plain initiation
      {&obfuscated, datagram(155, 0, 1001), std::nullopt, 0},
      {&obfuscated, datagram(100, 0, 4), std::nullopt, 0},
      {&obfuscated, datagram(15, 0, 0), std::nullopt, 0},  // junk
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto got = classify(c.bytes, *c.values);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << "case " << i;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << "case " << i;
    // Compares addresses, not contents: the message must be a view into the datagram just past the
    // prefix, and a copy would fail.
    EXPECT_EQ(got->message.data(), c.bytes.data() + c.prefix) << "case " << i;
    EXPECT_EQ(got->message.size(), c.bytes.size() - c.prefix) << "case " << i;
  }
}

TEST(Wire, ParsesInnerIpHeaders) {
  std::vector<uint8_t> v4(28, 0);
  // Version 4 and a header of five 32-bit words, which is 20 bytes. Source and destination start
  // at bytes 12 and 16, so bytes 12 and 19 are the first of one and the last of the other.
  v4[0] = 0x45;
  v4[3] = 24;  // total length 24 of 28: the rest is padding
  v4[12] = 10;
  v4[19] = 9;
  const auto ip4 = parseIp(v4);
  ASSERT_TRUE(ip4);
  EXPECT_EQ(ip4->length, 24u);
  EXPECT_EQ(ip4->addressSize, 4u);
  EXPECT_EQ(ip4->source[0], 10);
  EXPECT_EQ(ip4->destination[3], 9);

  std::vector<uint8_t> v6(48, 0);
  v6[0] = 0x60;
  // The IPv6 length field leaves out the 40-byte header, so 8 here means 48 bytes in all.
  v6[5] = 8;
  const auto ip6 = parseIp(v6);
  ASSERT_TRUE(ip6);
  EXPECT_EQ(ip6->length, 48u);
  EXPECT_EQ(ip6->addressSize, 16u);

  v4[3] = 40;  // claims more than there is
  EXPECT_FALSE(parseIp(v4));
  // 40 + 9 = 49 bytes claimed, one more than the 48 present.
  v6[5] = 9;
  EXPECT_FALSE(parseIp(v6));
  // One byte short of the smallest IPv4 header; the next packet is long enough but has version 5.
  EXPECT_FALSE(parseIp(std::vector<uint8_t>(19, 0x45)));
  EXPECT_FALSE(parseIp(std::vector<uint8_t>(60, 0x50)));
  EXPECT_FALSE(parseIp({}));
}

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow window;
  static_assert(ReplayWindow::kSize >= 2048);
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  const uint64_t size = ReplayWindow::kSize;
  // Once 100000 is the highest counter, one exactly kSize behind it is still taken and the next
  // older one is refused. 99999 shows that a late counter is taken once and then refused, and 1 <<
  // 20 that the window survives a long jump forward.
  const Step steps[] = {
      {0, true},          {0, false},          {2, true},
      {1, true},          {1, false},          {size + 2, true},  // 0, 1 and 2 still inside
      {2, false},         {3, true},           {1, false},
      {size + 3, true},   {3, false},          {4, true},  // 3 fell out, 4 is the oldest inside
      {100000, true},     {100000 - size, true}, {100000 - size - 1, false},
      {99999, true},      {99999, false},      {1u << 20, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(window.accept(steps[i].counter), steps[i].accepted) << "step " << i;
  }
}

TEST(PrefixTable, LongestPrefixWinsInBothFamilies) {
  PrefixTable table;
  auto prefix = [](const char* address, uint8_t bits) {
    return IpPrefix{*IpAddress::parse(address, false), bits};
  };
  // A prefix of length 0 matches each IPv4 address. IPv6 gets no such entry, so 2001:db8::1 must
  // find nothing, which also shows that the families do not share entries.
  table.insert(prefix("0.0.0.0", 0), 1);
  table.insert(prefix("10.0.0.0", 8), 2);
  table.insert(prefix("10.1.0.0", 16), 3);
  table.insert(prefix("10.1.2.3", 32), 4);
  table.insert(prefix("fd00::", 8), 5);
  table.insert(prefix("fd00:1::", 32), 6);
  struct Case {
    const char* address;
    std::optional<uint32_t> value;
  };
  const Case cases[] = {
      {"192.0.2.1", 1}, {"10.9.9.9", 2},      {"10.1.9.9", 3},  {"10.1.2.3", 4},
      {"10.1.2.4", 3},  {"fd00:1::7", 6},     {"fd00:2::1", 5}, {"2001:db8::1", std::nullopt},
  };
  for (const Case& c : cases) {
    const IpAddress address = *IpAddress::parse(c.address, false);
    EXPECT_EQ(table.lookup(address.bytes(), address.size()), c.value) << c.address;
  }
  // Inserting an equal prefix again replaces its value, here 3 by 7.
  table.insert(prefix("10.1.0.0", 16), 7);
  const IpAddress inside = *IpAddress::parse("10.1.9.9", false);
  EXPECT_EQ(table.lookup(inside.bytes(), 4), 7u);
  table.clear();
  EXPECT_EQ(table.lookup(inside.bytes(), 4), std::nullopt);
}

// Random tables, built from a few shared beginnings so that prefixes nest and branch at every
// depth, against a plain scan of every prefix inserted.
TEST(PrefixTable, AgreesWithAScanOfEveryPrefixOnRandomTables) {
  // The fixed seed gives the same tables on each run, so a failing round can be repeated.
  std::mt19937 random(20261216);
  for (const size_t size : {size_t{4}, size_t{16}}) {
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(testing::Message() << size << "-byte addresses, round " << round);
      std::vector<std::array<uint8_t, 16>> beginnings(1 + random() % 4);
      for (auto& b : beginnings) {
        for (auto& byte : b) byte = static_cast<uint8_t>(random());
      }
      // An address near one of the beginnings: it keeps a random number of their leading bits.
      const auto nearby = [&] {
        const auto& from = beginnings[random() % beginnings.size()];
        const unsigned kept = random() % (size * 8 + 1);
        std::array<uint8_t, 16> bytes{};
        for (size_t i = 0; i < size; ++i) {
          // With kept = 11, byte 0 keeps 8 bits (mask 0xff), byte 1 keeps 3 (0xFF00 >> 3 is
          // 0x1fe0, cut to 0xe0) and later bytes keep none (mask 0). The bits outside the mask are
          // random.
          const unsigned keptHere = kept > i * 8 ? std::min<unsigned>(8, kept - i * 8) : 0;
          const uint8_t mask = static_cast<uint8_t>(0xFF00 >> keptHere);
          bytes[i] = static_cast<uint8_t>((from[i] & mask) | (random() & ~mask));
        }
        return size == 4 ? IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]})
                         : IpAddress::v6(bytes);
      };
      PrefixTable table;
      std::vector<std::pair<IpPrefix, uint32_t>> inserted;
      const size_t count = 1 + random() % 60;
      for (uint32_t value = 0; value < count; ++value) {
        const IpPrefix prefix{nearby(), static_cast<uint8_t>(random() % (size * 8 + 1))};
        // Inserted with its host bits still set, whereas the scan's list holds the masked form, so
        // the table has to ignore bits beyond the prefix length.
        table.insert(prefix, value);
        inserted.emplace_back(prefix.masked(), value);
      }
      for (int probe = 0; probe < 200; ++probe) {
        const IpAddress address = nearby();
        std::optional<uint32_t> expected;
        // Below zero, so that a matching prefix of length 0 can still be chosen.
        int longest = -1;
        for (const auto& [prefix, value] : inserted) {  // a later equal prefix replaces the value
          if (prefix.bits >= longest && IpPrefix{address, prefix.bits}.masked() == prefix) {
            longest = prefix.bits;
            expected = value;
          }
        }
        ASSERT_EQ(table.lookup(address.bytes(), size), expected) << address.text();
      }
    }
  }
}

TEST(Tai64n, OrdersByTimeAndGrowsStrictly) {
  using std::chrono::seconds;
  const Tai64n early = tai64n(seconds(1'700'000'000));
  const Tai64n late = tai64n(seconds(1'700'000'000) + std::chrono::nanoseconds(1));
  EXPECT_TRUE(isAfter(late, early));
  EXPECT_FALSE(isAfter(early, late));
  // Equal stamps are not after one another; laterOf relies on this to step forward when the clock
  // stands still.
  EXPECT_FALSE(isAfter(early, early));
  EXPECT_EQ(early[0], 0x40);  // the TAI64 label
  EXPECT_EQ(laterOf(late, early), late);
  // Here the clock is 1 ns behind the previous stamp, so the result is that stamp plus one:
  // nanoseconds 2 in the same second.
  const Tai64n bumped = laterOf(early, late);
  EXPECT_TRUE(isAfter(bumped, late));
}

}  // namespace
}  // namespace hl::engine::dataplane
