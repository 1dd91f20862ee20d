#include "engine/runtime/tunnel_engine.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <thread>

#include "engine/runtime/test_support.h"
#include "engine/uapi_errno.h"
#include "platform/sim/sim_machine.h"

namespace hl::engine {
namespace {

using namespace std::chrono_literals;

// The value of `key` in a get's answer for the only peer; empty when absent.
std::string getValue(TunnelEngine& engine, std::string_view key) {
  const std::string answer(engine.configuration().get().view());
  const std::string prefix = "\n" + std::string(key) + "=";
  const size_t at = answer.find(prefix);
  if (at == std::string::npos) return {};
  const size_t start = at + prefix.size();
  return answer.substr(start, answer.find('\n', start) - start);
}

// One tunnel of the pair: its adapter, engine and keys.
struct Side {
  Side(SimMachine& machine, Log& log, std::string name, uint16_t port, std::string tunnelAddress)
      : name(std::move(name)), port(port), tunnelAddress(std::move(tunnelAddress)) {
    WintunLibrary wintun(machine.wintun, log);
    auto tun = TunDevice::create(wintun, this->name, "WireGuard", Guid{}, [] {});
    EXPECT_TRUE(tun) << tun.error().message();
    engine = std::make_unique<TunnelEngine>(machine.clock, std::move(*tun), machine.udp);
  }
  std::string name;
  uint16_t port;
  std::string tunnelAddress;
  Keys keys;
  std::unique_ptr<TunnelEngine> engine;
};

struct Obfuscated {
  const char* label;
  const char* values;  // extra interface lines, the same on both sides
  uint64_t s1 = 0;     // the initiation's prefix among them
};

class EnginePair : public ::testing::TestWithParam<Obfuscated> {
 protected:
  void SetUp() override {
    for (Side* side : {&a, &b}) {
      Side& other = side == &a ? b : a;
      const std::string text = "private_key=" + side->keys.privateHex() + "\nlisten_port=" +
                                std::to_string(side->port) + "\n" + GetParam().values +
                                "public_key=" + other.keys.publicHex() +
                                "\nendpoint=127.0.0.1:" + std::to_string(other.port) +
                                "\nallowed_ip=" + other.tunnelAddress + "/32\n";
      ASSERT_FALSE(side->engine->ipcSet(text)) << text;
      ASSERT_FALSE(side->engine->up());
    }
  }

  // Routes a packet into `from`'s adapter and expects it out of `to`'s, unchanged.
  void expectCarried(Side& from, Side& to, size_t size, uint8_t fill) {
    const auto packet = ipv4Packet(from.tunnelAddress.c_str(), to.tunnelAddress.c_str(), size, fill);
    ASSERT_TRUE(machine.wintun.routeIntoAdapter(from.name, packet));
    const auto delivered = machine.wintun.takeDelivered(to.name, 1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], packet);
  }

  SimMachine machine;
  Log log{[](const LogLine&) {}};
  Side a{machine, log, "wga", 51820, "10.9.0.1"};
  Side b{machine, log, "wgb", 51821, "10.9.0.2"};
};

TEST_P(EnginePair, CarriesPacketsBothWaysAndReportsThem) {
  expectCarried(a, b, 84, 0x11);   // a initiates the handshake
  expectCarried(b, a, 1420, 0x22);
  expectCarried(a, b, 20, 0x33);
  EXPECT_EQ(getValue(*a.engine, "endpoint"), "127.0.0.1:51821");
  EXPECT_NE(getValue(*a.engine, "last_handshake_time_sec"), "0");
  // Both sides count the same datagrams: the initiation with its prefix, then transport
  // messages padded to 16 bytes with 32 bytes of header and tag.
  EXPECT_EQ(getValue(*b.engine, "rx_bytes"), std::to_string(GetParam().s1 + 148 + 96 + 32 + 32 + 32));
  EXPECT_EQ(getValue(*a.engine, "tx_bytes"), getValue(*b.engine, "rx_bytes"));
  EXPECT_EQ(getValue(*a.engine, "rx_bytes"), getValue(*b.engine, "tx_bytes"));
}

TEST_P(EnginePair, KeepaliveFollowsReceivedDataOnTheClock) {
  expectCarried(a, b, 84, 0x44);
  const std::string before = getValue(*a.engine, "rx_bytes");
  // b took data and sent nothing back: after ten seconds its timer sends a keepalive.
  machine.clock.advance(11s);
  EXPECT_TRUE(eventually([&] { return getValue(*a.engine, "rx_bytes") != before; }));
  EXPECT_EQ(std::stoull(getValue(*a.engine, "rx_bytes")), std::stoull(before) + 32);
}

TEST_P(EnginePair, PaddingFollowsTheDevicesMtuAsItChanges) {
  expectCarried(a, b, 84, 0x55);  // the handshake
  // 1283 bytes pad to the next multiple of 16 (1296) only where the MTU allows it; 32 bytes of
  // header and tag come on top.
  const auto sentFor1283Bytes = [&](uint32_t mtu) {
    a.engine->tun().setMtu(mtu);
    const uint64_t before = std::stoull(getValue(*b.engine, "rx_bytes"));
    expectCarried(a, b, 1283, 0x66);
    return std::stoull(getValue(*b.engine, "rx_bytes")) - before;
  };
  EXPECT_EQ(sentFor1283Bytes(1284), 32u + 1284u);
  EXPECT_EQ(sentFor1283Bytes(1420), 32u + 1296u);
  EXPECT_EQ(sentFor1283Bytes(1290), 32u + 1290u);
}

// Bursts are sealed as their batch leaves and opened a batch at a time; what crosses must still
// arrive whole and in the order it was routed, both ways at once.
TEST_P(EnginePair, BurstsCrossWholeAndInOrderBothWaysAtOnce) {
  expectCarried(a, b, 84, 0x77);  // the handshake
  constexpr size_t kPackets = 600;
  const auto send = [&](Side& from, Side& to) {
    std::vector<std::vector<uint8_t>> packets;
    for (size_t i = 0; i < kPackets; ++i) {
      packets.push_back(ipv4Packet(from.tunnelAddress.c_str(), to.tunnelAddress.c_str(),
                                   40 + (i * 37) % 1380, static_cast<uint8_t>(i)));
      EXPECT_TRUE(machine.wintun.routeIntoAdapter(from.name, packets.back()));
    }
    return packets;
  };
  std::vector<std::vector<uint8_t>> toB, toA;
  std::jthread other([&] { toA = send(b, a); });
  toB = send(a, b);
  other.join();
  EXPECT_EQ(machine.wintun.takeDelivered(b.name, kPackets), toB);
  EXPECT_EQ(machine.wintun.takeDelivered(a.name, kPackets), toA);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, EnginePair,
    ::testing::Values(Obfuscated{"plain", ""},
                      Obfuscated{"obfuscated",
                                 "jc=3\njmin=40\njmax=70\ns1=15\ns2=27\nh1=1234567\nh2=2345678\n"
                                 "h3=3456789\nh4=4567890\n",
                                 15}),
    [](const auto& info) { return std::string(info.param.label); });

// One engine whose peer, at 192.0.2.7:51999 outside the machine, never answers.
class LoneEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(a.engine->ipcSet("private_key=" + a.keys.privateHex() +
                                  "\nlisten_port=51820\npublic_key=" + peer.publicHex() +
                                  "\nendpoint=192.0.2.7:51999\nallowed_ip=0.0.0.0/0\n"));
    ASSERT_FALSE(a.engine->up());
  }

  SimMachine machine;
  Log log{[](const LogLine&) {}};
  Side a{machine, log, "wga", 51820, "10.9.0.1"};
  Keys peer;
};

TEST_F(LoneEngine, RetransmitsTheInitiationWhileThePeerIsSilent) {
  ASSERT_TRUE(machine.wintun.routeIntoAdapter("wga", ipv4Packet("10.9.0.1", "10.9.0.2", 60, 1)));
  auto initiations = [&] { return machine.udp.sentAway().size(); };
  ASSERT_TRUE(eventually([&] { return initiations() == 1; }));
  EXPECT_EQ(machine.udp.sentAway()[0].bytes.size(), 148u);
  EXPECT_EQ(machine.udp.sentAway()[0].port, 51999);
  // Nothing more within the rekey timeout; another initiation after it (5 s plus jitter).
  machine.clock.advance(4900ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(initiations(), 1u);
  machine.clock.advance(500ms);
  EXPECT_TRUE(eventually([&] { return initiations() == 2; }));
}

TEST_F(LoneEngine, ASetOfTheListenPortMovesTheSocketsOrIsRefused) {
  const IpAddress outside = *IpAddress::parse("192.0.2.7", false);
  auto reachable = [&](uint16_t port) { return machine.udp.arrive(outside, 51999, port, {1}); };
  ASSERT_FALSE(a.engine->ipcSet("listen_port=51900\n"));
  EXPECT_EQ(getValue(*a.engine, "listen_port"), "51900");
  EXPECT_TRUE(reachable(51900));
  EXPECT_FALSE(reachable(51820));
  EXPECT_EQ(machine.udp.openLayers(), 1);

  // A port another socket holds: the set fails with the socket's error and changes nothing.
  auto other = machine.udp.createSocketLayer();
  ASSERT_TRUE(other->open(51950));
  EXPECT_EQ(uapiErrno(a.engine->ipcSet("listen_port=51950\n")), -EADDRINUSE);
  EXPECT_EQ(getValue(*a.engine, "listen_port"), "51900");
  EXPECT_TRUE(reachable(51900));

  // Port 0 takes any free port, and a get names the one taken.
  ASSERT_FALSE(a.engine->ipcSet("listen_port=0\n"));
  const std::string taken = getValue(*a.engine, "listen_port");
  EXPECT_NE(taken, "0");
  EXPECT_TRUE(reachable(static_cast<uint16_t>(std::stoi(taken))));
  // Sets that leave the port alone do not move the sockets again.
  ASSERT_FALSE(a.engine->ipcSet("fwmark=0\n"));
  EXPECT_EQ(getValue(*a.engine, "listen_port"), taken);
}

TEST_F(LoneEngine, AClosedEngineOpensNoSocketsAgain) {
  a.engine->close();
  EXPECT_EQ(machine.udp.openLayers(), 0);
  EXPECT_TRUE(a.engine->ipcSet("listen_port=51990\n"));
  EXPECT_EQ(machine.udp.openLayers(), 0);
}

TEST_F(LoneEngine, CloseWhileTrafficFlowsJoinsEverything) {
  std::jthread flood([&](std::stop_token stop) {
    for (uint8_t i = 0; !stop.stop_requested(); ++i) {
      machine.wintun.routeIntoAdapter("wga", ipv4Packet("10.9.0.1", "10.9.0.2", 100, i));
      machine.udp.arrive(*IpAddress::parse("192.0.2.7", false), 51999, 51820,
                         std::vector<uint8_t>(148, i));
    }
  });
  std::this_thread::sleep_for(20ms);
  a.engine->close();
  EXPECT_EQ(machine.udp.openLayers(), 0);
  EXPECT_TRUE(machine.wintun.adapters().empty());
}

}  // namespace
}  // namespace hl::engine
