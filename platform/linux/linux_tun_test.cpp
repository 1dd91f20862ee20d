#include "platform/linux/linux_tun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "base/hang_guard.h"
#include "platform/linux/own_network_namespace.h"
#include "platform/linux/tun_offload_test_packets.h"
#include "platform/linux/unique_fd.h"

namespace hl {
namespace {

using namespace hl::test;

constexpr uint16_t kServerPort = 5201;
constexpr uint16_t kPeerPort = 40000;

// A TCP server of this host reached through a TUN session, with the test playing the peer: the
// test packets' source (10.11.12.13) is the peer, their destination (20.20.20.20) this host.
class TunSessionTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespace_.entered()) {
      GTEST_SKIP() << "needs root to enter a network namespace of its own: "
                   << namespace_.failure();
    }
    auto adapter = tuns_.createAdapter("hltest0", "", std::nullopt);
    ASSERT_TRUE(adapter) << adapter.error().message();
    adapter_ = std::move(*adapter);
    auto session = adapter_->startSession(0x400000);
    ASSERT_TRUE(session) << session.error().message();
    session_ = std::move(*session);
    addAddressAndPeerRoute("hltest0");
    listener_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kServerPort);
    inet_pton(AF_INET, "20.20.20.20", &address.sin_addr);
    ASSERT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_.get(), 1), 0);
  }

  // This host's address, and the route to the peer's network through the device.
  static void addAddressAndPeerRoute(const char* device) {
    UniqueFd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strcpy(request.ifr_name, device);
    setAddress(request.ifr_addr, "20.20.20.20");
    ASSERT_EQ(ioctl(control.get(), SIOCSIFADDR, &request), 0) << std::strerror(errno);
    rtentry route{};
    setAddress(route.rt_dst, "10.0.0.0");
    setAddress(route.rt_genmask, "255.0.0.0");
    route.rt_flags = RTF_UP;
    route.rt_dev = const_cast<char*>(device);
    ASSERT_EQ(ioctl(control.get(), SIOCADDRT, &route), 0) << std::strerror(errno);
  }

  static void setAddress(sockaddr& out, const char* text) {
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    inet_pton(AF_INET, text, &in.sin_addr);
  }

  // The next TCP packet the host sends through the device; empty when none comes within half a
  // minute (a guard against a hang, not a measure).
  Bytes receive() {
    const HangGuard guard;
    Bytes packet(0xFFFF);
    for (;;) {
      auto size = session_->receivePacket(packet, guard.token());
      if (!size || *size == 0) return {};
      packet.resize(*size);
      // Router solicitations and the like are not the test's business.
      if (packet[0] >> 4 == 4 && packet[9] == 6) return packet;
      packet.resize(0xFFFF);
    }
  }

  // The peer's segment with the given flags, sequence and payload.
  Bytes peerSegment(uint8_t flags, uint32_t sequence, Bytes payload = {}) {
    return build({.sourcePort = kPeerPort,
                  .destinationPort = kServerPort,
                  .sequence = sequence,
                  .ack = serverNext_,
                  .flags = flags,
                  .id = peerId_++,
                  .window = 0xFFFF,
                  .options = 0,
                  .payload = std::move(payload)});
  }

  // The three-way handshake, the peer opening; the server's side of the connection.
  UniqueFd connect() {
    EXPECT_FALSE(session_->sendPacket(peerSegment(kSyn, peerNext_++)));
    const Bytes synAck = receive();
    if (synAck.empty() || synAck[33] != (kSyn | kAck)) return {};
    serverNext_ = get32(synAck, 24) + 1;
    EXPECT_FALSE(session_->sendPacket(peerSegment(kAck, peerNext_)));
    pollfd ready{listener_.get(), POLLIN, 0};
    if (poll(&ready, 1, 30000) != 1) return {};
    return UniqueFd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  OwnNetworkNamespace namespace_;
  LinuxTun tuns_;
  std::unique_ptr<WintunAdapter> adapter_;
  std::unique_ptr<WintunSession> session_;
  UniqueFd listener_;
  uint32_t peerNext_ = 1000;
  uint32_t serverNext_ = 0;
  uint16_t peerId_ = 1;
};

TEST_F(TunSessionTcp, SegmentsSentAsABurstReachTheSocketWhole) {
  UniqueFd connection = connect();
  ASSERT_TRUE(connection);
  // Consecutive segments, which the session merges before the stack sees them.
  std::vector<Bytes> burst;
  Bytes sent;
  for (uint8_t i = 0; i < 5; ++i) {
    const Bytes payload = payloadOf(1000, i);
    burst.push_back(peerSegment(kAck | (i == 4 ? kPsh : 0), peerNext_, payload));
    peerNext_ += 1000;
    sent.insert(sent.end(), payload.begin(), payload.end());
  }
  std::vector<std::span<const uint8_t>> spans(burst.begin(), burst.end());
  session_->sendPackets(spans);
  Bytes received(sent.size());
  size_t got = 0;
  while (got < received.size()) {
    pollfd ready{connection.get(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 30000), 1);
    const ssize_t n = recv(connection.get(), received.data() + got, received.size() - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(received, sent);
}

TEST_F(TunSessionTcp, WhatTheSocketSendsComesOutAsWireSizedSegments) {
  UniqueFd connection = connect();
  ASSERT_TRUE(connection);
  const Bytes sent = payloadOf(40'000, 7);
  ASSERT_EQ(send(connection.get(), sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  Bytes received;
  const uint32_t first = serverNext_;
  while (received.size() < sent.size()) {
    const Bytes segment = receive();
    ASSERT_FALSE(segment.empty()) << "after " << received.size() << " bytes";
    ASSERT_TRUE(checksumsVerify(segment));
    const size_t headers = 20 + (segment[32] >> 4) * 4u;
    // No segment is longer than the peer's MSS (536, as its SYN named none).
    ASSERT_LE(segment.size() - headers, 536u);
    ASSERT_EQ(get32(segment, 24), first + received.size());
    received.insert(received.end(), segment.begin() + static_cast<ptrdiff_t>(headers),
                    segment.end());
    serverNext_ = first + static_cast<uint32_t>(received.size());
    ASSERT_FALSE(session_->sendPacket(peerSegment(kAck, peerNext_)));
  }
  EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace hl
