// The relay's sockets and threads over loopback, without root: what one direction forwards, in
// what order and pieces, and what it counts.
#include "tests/e2e/relay/direction_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace hl::relay {
namespace {

SocketAddress loopback(uint16_t port = 0) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.length = sizeof(sockaddr_in);
  return address;
}

// A bound loopback socket of the test's own, and its address.
struct Peer {
  Peer() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    SocketAddress any = loopback();
    EXPECT_EQ(bind(fd.get(), any.get(), any.length), 0);
    address.length = sizeof(sockaddr_in);
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address.storage), &address.length);
    const timeval wait{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  void send(const SocketAddress& to, const std::vector<uint8_t>& bytes) const {
    ASSERT_EQ(sendto(fd.get(), bytes.data(), bytes.size(), 0, to.get(), to.length),
              static_cast<ssize_t>(bytes.size()));
  }
  std::vector<uint8_t> receive() const {
    std::vector<uint8_t> bytes(65536);
    const ssize_t size = recv(fd.get(), bytes.data(), bytes.size(), 0);
    bytes.resize(size < 0 ? 0 : static_cast<size_t>(size));
    return bytes;
  }
  UniqueFd fd;
  SocketAddress address;
};

SocketAddress boundAddress(const UniqueFd& fd) {
  SocketAddress address;
  address.length = sizeof address.storage;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address.storage), &address.length);
  return address;
}

std::vector<uint8_t> numbered(uint32_t number, size_t size = 200) {
  std::vector<uint8_t> bytes(size, static_cast<uint8_t>(number));
  std::memcpy(bytes.data(), &number, sizeof number);
  return bytes;
}

// One direction from peer a, through the relay's two loopback sockets, to peer b.
struct Relay {
  explicit Relay(const Impairments& impairments = {}) {
    auto sides = openSides({RelaySide{loopback(), a.address}, RelaySide{loopback(), b.address}});
    EXPECT_TRUE(sides) << sides.error().message();
    sockets = std::move(*sides);
    auto created =
        DirectionRelay::create("a>b", impairments, 1, sockets[0], sockets[1], a.address, b.address);
    EXPECT_TRUE(created) << created.error().message();
    relay = std::move(*created);
    relay->start();
  }
  SocketAddress entry() const { return boundAddress(sockets[0]); }

  Peer a, b;
  std::array<UniqueFd, 2> sockets;
  std::unique_ptr<DirectionRelay> relay;
};

TEST(DirectionRelay, ForwardsInOrderAndCounts) {
  Relay relay;
  // In rounds that the receiving test socket's queue holds whole.
  for (uint32_t round = 0; round < 500; round += 50) {
    for (uint32_t n = round; n < round + 50; ++n) relay.a.send(relay.entry(), numbered(n));
    for (uint32_t n = round; n < round + 50; ++n) ASSERT_EQ(relay.b.receive(), numbered(n)) << n;
  }
  relay.relay->stop();
  EXPECT_EQ(relay.relay->countsLine(),
            "a>b received=500 sent=500 lost=0 too_big=0 outage=0 reordered=0 duplicated=0 "
            "corrupted=0 replayed=0 foreign=0 kernel_dropped=0 send_errors=0\n");
}

TEST(DirectionRelay, DropsWhatComesFromAnyoneButTheSidesPeer) {
  Relay relay;
  Peer stranger;
  stranger.send(relay.entry(), numbered(1));
  relay.a.send(relay.entry(), numbered(2));
  EXPECT_EQ(relay.b.receive(), numbered(2));
  relay.relay->stop();
  EXPECT_NE(relay.relay->countsLine().find(" received=1 sent=1 "), std::string::npos);
  EXPECT_NE(relay.relay->countsLine().find(" foreign=1 "), std::string::npos);
}

// A run the sender's kernel was to cut (UDP segmentation) arrives whole at the relay where the
// kernel coalesces; each datagram of it goes on, the shorter last one too.
TEST(DirectionRelay, ARunLeavesAsItsDatagrams) {
  Relay relay;
  std::vector<uint8_t> run;
  for (uint32_t n = 0; n < 10; ++n) {
    const auto datagram = numbered(n, n == 9 ? 77 : 300);
    run.insert(run.end(), datagram.begin(), datagram.end());
  }
  iovec vector{run.data(), run.size()};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  const SocketAddress to = relay.entry();
  msghdr message{
      const_cast<sockaddr*>(to.get()), to.length, &vector, 1, control, sizeof control, 0};
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t segment = 300;
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
  ASSERT_EQ(sendmsg(relay.a.fd.get(), &message, 0), static_cast<ssize_t>(run.size()));
  for (uint32_t n = 0; n < 10; ++n) EXPECT_EQ(relay.b.receive(), numbered(n, n == 9 ? 77 : 300));
  relay.relay->stop();
  EXPECT_NE(relay.relay->countsLine().find(" received=10 sent=10 "), std::string::npos);
}

TEST(DirectionRelay, WhatOneCapturedAnotherReplays) {
  const std::string file =
      (std::filesystem::temp_directory_path() / ("relay-capture-" + std::to_string(getpid())))
          .string();
  {
    Impairments capturing;
    capturing.capture = file;
    Relay relay(capturing);
    for (uint32_t n = 0; n < 20; ++n) relay.a.send(relay.entry(), numbered(n, 50 + n));
    for (uint32_t n = 0; n < 20; ++n) ASSERT_EQ(relay.b.receive(), numbered(n, 50 + n));
  }
  Impairments replaying;
  replaying.replay = file;
  Relay relay(replaying);
  relay.relay->requestReplay();
  for (uint32_t n = 0; n < 20; ++n) EXPECT_EQ(relay.b.receive(), numbered(n, 50 + n));
  relay.relay->stop();
  EXPECT_NE(relay.relay->countsLine().find(" received=0 sent=0 "), std::string::npos);
  EXPECT_NE(relay.relay->countsLine().find(" replayed=20 "), std::string::npos);
  std::remove(file.c_str());
}

}  // namespace
}  // namespace hl::relay
