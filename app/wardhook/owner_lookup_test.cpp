// Owner lookup against the simulated owner-module tables: refreshes only on a miss, unreadable
// owners remembered as SYSTEM, the wildcard UDP socket, and the folder test of is_our_app.
#include "app/wardhook/owner_lookup.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/iphelper.h"
#include "platform/sim/sim_owner_tables.h"

namespace hl::wardhook {
namespace {

IpAddress v4(const char* text) { return *IpAddress::parseV4(text); }
IpAddress v6(const char* text) { return *IpAddress::parseV6(text, false); }
std::array<uint8_t, 4> a4(const char* text) {
  const IpAddress a = v4(text);
  return {a.bytes()[0], a.bytes()[1], a.bytes()[2], a.bytes()[3]};
}
std::array<uint8_t, 16> a16(const char* text) {
  const IpAddress a = v6(text);
  std::array<uint8_t, 16> out;
  std::copy(a.bytes(), a.bytes() + 16, out.begin());
  return out;
}

constexpr uint32_t kOurs = 100;
constexpr uint32_t kUnreadable = 4;  // no process the tables can open

class owner_lookup_test : public ::testing::Test {
 protected:
  owner_lookup_test() {
    tables.addProcess(kOurs, u"hushlink.exe", u"C:\\Program Files\\HushLink\\hushlink.exe");
  }
  SimOwnerTables tables;
  owner_lookup lookup{tables};
};

TEST_F(owner_lookup_test, NewConnectionMissesRefreshesOnceThenHits) {
  // The first lookup creates the tables (one fetch), the connection opened afterwards misses.
  EXPECT_EQ(lookup.find_owner_v4(6, a4("10.0.0.2"), a4("1.1.1.1"), 40000, 443)->process_id, 0u);
  EXPECT_EQ(tables.tcpFetches(kAfInet), 2);  // creation, then the miss

  tables.addTcp(v4("192.168.1.10"), 50000, v4("93.184.216.34"), 443, kOurs);
  owner_ref owner = lookup.find_owner_v4(6, a4("192.168.1.10"), a4("93.184.216.34"), 50000, 443);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->process_id, kOurs);
  EXPECT_EQ(owner->module_name, u"hushlink.exe");
  EXPECT_EQ(tables.tcpFetches(kAfInet), 3);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lookup.find_owner_v4(6, a4("192.168.1.10"), a4("93.184.216.34"), 50000, 443), owner);
  }
  EXPECT_EQ(tables.tcpFetches(kAfInet), 3);
  EXPECT_EQ(tables.udpFetches(kAfInet), 1);  // only the creation
  EXPECT_EQ(tables.tcpFetches(kAfInet6), 0);  // the other family is not created
}

TEST_F(owner_lookup_test, UnreadableOwnerBecomesSystemWithoutFurtherRefreshes) {
  tables.addTcp(v6("fd00::2"), 50001, v6("2001:db8::1"), 443, kUnreadable);
  owner_ref first = lookup.find_owner_v6(6, a16("fd00::2"), a16("2001:db8::1"), 50001, 443);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->module_path, u"SYSTEM");
  EXPECT_EQ(first->process_id, 0u);
  const int fetches = tables.tcpFetches(kAfInet6);
  EXPECT_EQ(fetches, 2);  // creation, then the miss
  EXPECT_EQ(lookup.find_owner_v6(6, a16("fd00::2"), a16("2001:db8::1"), 50001, 443), first);
  EXPECT_EQ(tables.tcpFetches(kAfInet6), fetches);

  // Another miss refreshes the map, which forgets the SYSTEM entry.
  lookup.find_owner_v6(6, a16("fd00::2"), a16("2001:db8::1"), 50002, 443);
  lookup.find_owner_v6(6, a16("fd00::2"), a16("2001:db8::1"), 50001, 443);
  EXPECT_EQ(tables.tcpFetches(kAfInet6), fetches + 2);
}

TEST_F(owner_lookup_test, FailedFetchAnswersSystem) {
  tables.addUdp(v4("0.0.0.0"), 5353, kOurs);
  tables.failTableFetches(5);  // access denied
  EXPECT_EQ(lookup.find_owner_v4(17, a4("192.168.1.10"), a4("8.8.8.8"), 5353, 53)->module_path,
            u"SYSTEM");
  tables.failTableFetches(0);
  // The SYSTEM entry stands until another miss refreshes the map.
  EXPECT_EQ(lookup.find_owner_v4(17, a4("192.168.1.10"), a4("8.8.8.8"), 5353, 53)->module_path,
            u"SYSTEM");
  EXPECT_EQ(lookup.find_owner_v4(17, a4("10.1.1.1"), a4("8.8.8.8"), 5353, 53)->process_id, kOurs);
}

TEST_F(owner_lookup_test, UdpSocketOnTheUnspecifiedAddressServesEverySource) {
  tables.addUdp(v4("0.0.0.0"), 51820, kOurs);
  tables.addUdp(v6("::"), 51820, kOurs);
  tables.addUdp(v4("192.168.1.10"), 51821, kOurs);
  EXPECT_EQ(lookup.find_owner_v4(17, a4("192.168.1.10"), a4("8.8.8.8"), 51820, 53)->process_id,
            kOurs);
  EXPECT_EQ(lookup.find_owner_v4(17, a4("10.8.0.2"), a4("8.8.8.8"), 51820, 53)->process_id, kOurs);
  EXPECT_EQ(lookup.find_owner_v6(17, a16("fd00::2"), a16("2001:db8::1"), 51820, 53)->process_id,
            kOurs);
  EXPECT_EQ(lookup.find_owner_v4(17, a4("192.168.1.10"), a4("1.1.1.1"), 51821, 53)->process_id,
            kOurs);
  // A socket bound to one address does not answer for another.
  EXPECT_EQ(lookup.find_owner_v4(17, a4("10.8.0.2"), a4("1.1.1.1"), 51821, 53)->process_id, 0u);
  // Other protocols have no owner.
  EXPECT_FALSE(lookup.find_owner_v4(1, a4("10.8.0.2"), a4("1.1.1.1"), 0, 0));
}

TEST_F(owner_lookup_test, ReturnedOwnerOutlivesTheRefreshThatClearsIt) {
  tables.addTcp(v4("10.8.0.2"), 40000, v4("1.1.1.1"), 443, kOurs);
  owner_ref owner = lookup.find_owner_v4(6, a4("10.8.0.2"), a4("1.1.1.1"), 40000, 443);
  tables.clearConnections();
  lookup.find_owner_v4(6, a4("10.8.0.2"), a4("1.1.1.1"), 40001, 443);  // refreshes
  EXPECT_EQ(owner->module_path, u"C:\\Program Files\\HushLink\\hushlink.exe");
}

// A thread's repeated lookups of one connection are answered without the map, but never with an
// answer the map no longer holds: here the port passed to another process, of either protocol,
// and the other packet thread's miss refreshed the map.
TEST_F(owner_lookup_test, RepeatedLookupsFollowTheRefreshedMap) {
  constexpr uint32_t kOther = 200;
  tables.addProcess(kOther, u"other.exe", u"C:\\Other\\other.exe");
  tables.addTcp(v4("10.8.0.2"), 40000, v4("1.1.1.1"), 443, kOurs);
  tables.addUdp(v4("10.8.0.2"), 40000, kOurs);
  for (uint8_t protocol : {6, 17}) {
    EXPECT_EQ(lookup.find_owner_v4(protocol, a4("10.8.0.2"), a4("1.1.1.1"), 40000, 443)->process_id,
              kOurs);
  }
  tables.clearConnections();
  tables.addTcp(v4("10.8.0.2"), 40000, v4("1.1.1.1"), 443, kOther);
  tables.addUdp(v4("10.8.0.2"), 40000, kOther);
  for (uint8_t protocol : {6, 17}) {
    std::thread other_packet_thread([&] {
      lookup.find_owner_v4(protocol, a4("10.8.0.2"), a4("1.1.1.1"), 40001, 443);  // refreshes
    });
    other_packet_thread.join();
    EXPECT_EQ(lookup.find_owner_v4(protocol, a4("10.8.0.2"), a4("1.1.1.1"), 40000, 443)->process_id,
              kOther)
        << int{protocol};
  }
}

TEST(is_our_app, MatchesOnlyInsideTheFolder) {
  struct {
    const char16_t* stored;  // as setOurAppsPath stores it: lower-cased
    const char16_t* module;
    bool ours;
  } cases[] = {
      {u"c:\\program files\\hushlink", u"C:\\Program Files\\HushLink\\hushlink.exe", true},
      {u"c:\\program files\\hushlink\\", u"C:\\PROGRAM FILES\\HUSHLINK\\x\\y.exe", true},
      {u"c:\\program files\\hushlink", u"C:/Program Files/HushLink/hushlink.exe", false},
      {u"c:/apps/vpn", u"C:/Apps/Vpn/a.exe", true},
      // A sibling folder that merely starts with the same letters.
      {u"c:\\apps\\vpn", u"c:\\apps\\vpnx\\evil.exe", false},
      {u"c:\\apps\\vpn\\", u"c:\\apps\\vpnx\\evil.exe", false},
      // The folder itself, or a longer stored path.
      {u"c:\\apps\\vpn", u"c:\\apps\\vpn", false},
      {u"c:\\apps\\vpn\\hushlink.exe", u"c:\\apps\\vpn", false},
      // Only A to Z fold: other letters compare exactly.
      {u"c:\\äpps", u"C:\\Äpps\\a.exe", false},
      {u"c:\\äpps", u"C:\\äpps\\a.exe", true},
      {u"c:\\ΑΒ", u"c:\\αβ\\a.exe", false},
      // Empty (not set yet): nothing, SYSTEM included.
      {u"", u"SYSTEM", false},
      {u"", u"c:\\anything.exe", false},
      {u"system", u"SYSTEM", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_our_app({1, u"x.exe", c.module}, c.stored), c.ours)
        << std::u16string(c.stored).size() << " " << std::u16string(c.module).size();
  }
}

}  // namespace
}  // namespace hl::wardhook
