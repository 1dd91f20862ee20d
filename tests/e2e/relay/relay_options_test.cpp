#include "tests/e2e/relay/relay_options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace hl::relay {
namespace {

TEST(RelayOptions, AListSetsEachImpairment) {
  Impairments impairments;
  ASSERT_FALSE(
      applyImpairmentList("loss=0.05,reorder=0.01,window=4,duplicate=0.02,corrupt=1,delay=10,"
                "jitter=2.5,mtu=1400,outage=30,only=handshake,capture=c,replay=r",
                impairments));
  EXPECT_EQ(impairments.loss, 0.05);
  EXPECT_EQ(impairments.reorder, 0.01);
  EXPECT_EQ(impairments.window, 4u);
  EXPECT_EQ(impairments.duplicate, 0.02);
  EXPECT_EQ(impairments.corrupt, 1);
  EXPECT_EQ(impairments.delay, std::chrono::milliseconds(10));
  EXPECT_EQ(impairments.jitter, std::chrono::microseconds(2500));
  EXPECT_EQ(impairments.mtu, 1400u);
  EXPECT_EQ(impairments.outage, std::chrono::seconds(30));
  EXPECT_TRUE(impairments.handshakesOnly);
  EXPECT_EQ(impairments.capture, "c");
  EXPECT_EQ(impairments.replay, "r");
}

TEST(RelayOptions, BadListsAreRefusedWithTheirReason) {
  struct Case {
    const char* list;
    const char* message;
  } cases[] = {
      {"loss=1.5", "loss 1.5 is out of range (0 to 1)"},
      {"duplicate=-0.1", "duplicate -0.1 is out of range (0 to 1)"},
      {"corrupt=lots", "corrupt \"lots\" is not a number"},
      {"reorder=nan", "reorder \"nan\" is not a number"},
      {"window=0", "window 0 is refused: a reordered datagram needs a later one to overtake it"},
      {"window=2.5", "window 2.5 is not a whole number"},
      {"window=5000", "window 5000 is out of range (1 to 4096)"},
      {"mtu=67", "mtu 67 is out of range (68 to 65535)"},
      {"delay=1,jitter=2", "jitter is above the delay: datagrams would leave before they arrived"},
      {"outage=0", "outage 0 is refused: an outage lasts some time"},
      {"only=data", "only \"data\" is unknown (only=handshake is)"},
      {"capture=", "capture needs a file"},
      {"speed=9", "unknown key \"speed\""},
      {"loss", "\"loss\" is not key=value"},
  };
  for (const Case& c : cases) {
    Impairments impairments;
    EXPECT_EQ(applyImpairmentList(c.list, impairments).message(), c.message) << c.list;
  }
}

TEST(RelayOptions, TheCommandLineNamesBothSidesAndTheirDirections) {
  const std::string_view arguments[] = {
      "--seed",      "9",          "--both",         "loss=0.1",
      "--b2a",       "loss=0.2",   "10.0.0.1:51820", "10.0.0.2:51820",
      "[fd00::1]:7", "[fd00::2]:8"};
  auto options = parseRelayOptions(arguments);
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->seed, 9u);
  EXPECT_EQ(options->directions[0].loss, 0.1);
  EXPECT_EQ(options->directions[1].loss, 0.2);
  const auto& b = reinterpret_cast<const sockaddr_in6&>(options->sides[1].peer.storage);
  EXPECT_EQ(options->sides[1].peer.family(), AF_INET6);
  EXPECT_EQ(ntohs(b.sin6_port), 8);
  const auto& a = reinterpret_cast<const sockaddr_in&>(options->sides[0].local.storage);
  EXPECT_EQ(ntohs(a.sin_port), 51820);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x0a000001u);
}

TEST(RelayOptions, BadCommandLinesAreRefused) {
  struct Case {
    std::vector<std::string_view> arguments;
    const char* message;
  } cases[] = {
      {{"1.2.3.4:1", "1.2.3.4:2", "1.2.3.4:3"},
       "expected LOCAL_A PEER_A LOCAL_B PEER_B, got 3 addresses"},
      {{"1.2.3.4:1", "[::1]:2", "1.2.3.4:3", "1.2.3.4:4"},
       "side a: the local address and the peer's are of different families"},
      {{"1.2.3.4", "1.2.3.4:2", "1.2.3.4:3", "1.2.3.4:4"}, "address \"1.2.3.4\" is not host:port"},
      {{"1.2.3.4:0", "1.2.3.4:2", "1.2.3.4:3", "1.2.3.4:4"},
       "address \"1.2.3.4:0\": port 0 is out of range (1 to 65535)"},
      {{"1.2.3.999:1", "1.2.3.4:2", "1.2.3.4:3", "1.2.3.4:4"},
       "address \"1.2.3.999:1\" has no IPv4 address"},
      {{"[fd00::1:1", "1.2.3.4:2", "1.2.3.4:3", "1.2.3.4:4"},
       "address \"[fd00::1:1\" is not host:port"},
      {{"--a2b", "window=0", "1.2.3.4:1", "1.2.3.4:2", "1.2.3.4:3", "1.2.3.4:4"},
       "--a2b: window 0 is refused: a reordered datagram needs a later one to overtake it"},
      {{"--fast", "1"}, "unknown option --fast"},
      {{"--seed"}, "--seed needs a value"},
  };
  for (const Case& c : cases) {
    auto options = parseRelayOptions(c.arguments);
    EXPECT_EQ(options.error().message(), c.message) << c.message;
  }
}

}  // namespace
}  // namespace hl::relay
