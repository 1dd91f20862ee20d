/*
 * Exercises the UDP layer over real loopback sockets. The layers exchange datagrams whose size and
 * first byte tell them apart, so a lost, reordered or wrongly split one shows in what is read
 * back. In the run tests one helper builds a numbered batch and another reads the numbers back,
 * while the drop tests send a last marker datagram whose arrival shows that nothing came before
 * it. The mark test goes past the layer and reads the option from the process's own descriptors.
 * The tests that change a loopback interface or set a mark need root and skip without it.
 */
#include "platform/linux/linux_udp.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/hang_guard.h"
#include "platform/linux/own_network_namespace.h"
#include "platform/linux/unique_fd.h"

namespace hl {
namespace {

// Four receive slots over one block of 8192 bytes, slot i taking bytes i * 2048 up to (i + 1) *
// 2048. The slots point into this object's own `space`, so a copy's slots would still refer to the
// first object's bytes.
struct Receiver {
  Receiver() {
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i].buffer = std::span(space).subspan(i * 2048, 2048);
    }
  }
  std::vector<uint8_t> space = std::vector<uint8_t>(4 * 2048);
  std::array<UdpDatagram, 4> batch;
};

// The parse result is dereferenced unchecked, so `text` has to be a valid address literal.
IpAddress address(const char* text) { return *IpAddress::parse(text, false); }

// Two open layers on loopback: a sends, b receives.
class LoopbackLayers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 asks for a free port and open gives back the one taken, which is how the tests know
    // where to send and which sender port to expect.
    portA = a->open(0);
    portB = b->open(0);
    ASSERT_TRUE(portA && portB);
    ASSERT_NE(*portA, 0);
  }

  LinuxUdp stack;
  std::unique_ptr<UdpSocketLayer> a = stack.createSocketLayer();
  std::unique_ptr<UdpSocketLayer> b = stack.createSocketLayer();
  Result<uint16_t> portA = uint16_t{0}, portB = uint16_t{0};
};

TEST_F(LoopbackLayers, CarriesDatagramsInBatchesAndNamesTheSender) {
  for (uint8_t i = 1; i <= 3; ++i) {
    // An Error is true when something failed, so success reads as ASSERT_FALSE here; a Result,
    // such as the one receive gives, is true when it holds a value.
    ASSERT_FALSE(a->send(address("127.0.0.1"), *portB, std::vector<uint8_t>(100 * i, i)));
  }
  Receiver r;
  size_t got = 0;
  while (got < 3) {
    // One receive may return fewer datagrams than were sent, so each call is given just the slots
    // not yet filled. After a first call that returns 2, the next writes from slot 2 on.
    auto count = b->receive(IpFamily::kV4, std::span(r.batch).subspan(got), {});
    ASSERT_TRUE(count) << count.error().message();
    got += *count;
  }
  // Datagram i was sent as 100 * i bytes of value i, so the slots must hold 100, 200 and 300 bytes
  // starting with 1, 2 and 3.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.batch[i].size, 100 * (i + 1));
    EXPECT_EQ(r.batch[i].buffer[0], i + 1);
    EXPECT_EQ(r.batch[i].from.text(), "127.0.0.1");
    EXPECT_EQ(r.batch[i].fromPort, *portA);
  }
}

TEST_F(LoopbackLayers, ABatchLeavesInOrderAndABlackholedFamilyDropsItsShare) {
  std::vector<std::vector<uint8_t>> bytes;
  for (uint8_t i = 1; i <= 5; ++i) bytes.emplace_back(50 + i, i);
  std::vector<UdpOutgoing> batch;
  for (const auto& datagram : bytes) batch.push_back({address("127.0.0.1"), *portB, datagram});
  a->sendBatch(batch);
  ASSERT_FALSE(a->bindToInterface(IpFamily::kV4, 0, true));
  // The 70 bytes go out while the family is blackholed and the 99 bytes after it is lifted. The 99
  // doubles as the end marker that the read loop waits for.
  const std::vector<uint8_t> dropped(70, 7), last(99, 9);
  a->sendBatch(std::vector<UdpOutgoing>{{address("127.0.0.1"), *portB, dropped}});
  ASSERT_FALSE(a->bindToInterface(IpFamily::kV4, 0, false));
  a->sendBatch(std::vector<UdpOutgoing>{{address("127.0.0.1"), *portB, last}});
  Receiver r;
  std::vector<size_t> sizes;
  // Six is five from the first batch plus the marker. Had the 70 bytes got through, they would be
  // sixth and the comparison would fail, with no need to wait for something that should not come.
  while (sizes.size() < 6) {
    auto count = b->receive(IpFamily::kV4, r.batch, {});
    ASSERT_TRUE(count);
    for (size_t i = 0; i < *count; ++i) sizes.push_back(r.batch[i].size);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{51, 52, 53, 54, 55, 99}));
}

// The number in the first byte and the size of each datagram `layer` receives, until `count`
// have come or half a minute has passed (a guard against a hang, not a measure).
std::vector<std::pair<uint8_t, size_t>> receiveNumbered(UdpSocketLayer& layer, size_t count) {
  const HangGuard guard;
  Receiver r;
  std::vector<std::pair<uint8_t, size_t>> got;
  while (got.size() < count) {
    auto received = layer.receive(IpFamily::kV4, r.batch, guard.token());
    // A stop from the guard shows up as an error or a zero count. Either ends the loop with what
    // has come so far, and the short list then fails the caller's comparison.
    if (!received || *received == 0) break;
    for (size_t i = 0; i < *received; ++i) got.emplace_back(r.batch[i].buffer[0], r.batch[i].size);
  }
  return got;
}

std::vector<UdpOutgoing> numberedBatch(std::vector<std::vector<uint8_t>>& bytes,
                                       const std::vector<std::pair<uint16_t, size_t>>& plan) {
  // Payload i is filled with i + 1 and has the planned size. Numbering starts again at 1 on each
  // call, and clearing `bytes` ends the previous batch's payloads, so that batch must have been
  // sent by then.
  bytes.clear();
  for (size_t i = 0; i < plan.size(); ++i) bytes.emplace_back(plan[i].second, uint8_t(i + 1));
  std::vector<UdpOutgoing> batch;
  for (size_t i = 0; i < plan.size(); ++i) batch.push_back({address("127.0.0.1"), plan[i].first, bytes[i]});
  return batch;
}

// A receiver with room for a whole IP packet in every buffer may get, from its first receive on, a
// run in one receive; split at its segment size, it gives the datagrams sent, in order. (A kernel
// without UDP GRO gives them one by one, which splits the same.)
TEST_F(LoopbackLayers, ARunMayArriveCoalescedAndSplitsBackIntoItsDatagrams) {
  // Six of 1000 bytes closed by one of 400 can form one run, and three of 700 another. The
  // changing sizes make a split at the wrong step visible.
  std::vector<std::pair<uint16_t, size_t>> plan;
  for (int i = 0; i < 6; ++i) plan.emplace_back(*portB, 1000);
  plan.emplace_back(*portB, 400);
  for (int i = 0; i < 3; ++i) plan.emplace_back(*portB, 700);
  std::vector<uint8_t> space(4 * 0x10000);
  std::array<UdpDatagram, 4> batch;
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].buffer = std::span(space).subspan(i * 0x10000, 0x10000);
  }
  // A token that is already stopped makes this receive return zero without waiting, yet it shows
  // the layer the large buffers before anything is sent.
  std::stop_source stopped;
  stopped.request_stop();
  const auto primed = b->receive(IpFamily::kV4, batch, stopped.get_token());
  ASSERT_TRUE(primed && *primed == 0);
  std::vector<std::vector<uint8_t>> bytes;
  a->sendBatch(numberedBatch(bytes, plan));
  const HangGuard guard;
  std::vector<std::pair<uint8_t, size_t>> got;
  size_t receives = 0;
  while (got.size() < plan.size()) {
    auto received = b->receive(IpFamily::kV4, batch, guard.token());
    ASSERT_TRUE(received && *received > 0);
    for (size_t i = 0; i < *received; ++i, ++receives) {
      const UdpDatagram& d = batch[i];
      // A segment size of 0 means the slot holds a single datagram, so the step is its whole size.
      // For a run of 6400 bytes with segments of 1000, the offsets go 0, 1000, up to 6000, and the
      // last piece is min(1000, 400) = 400.
      const size_t step = d.segmentSize == 0 ? d.size : d.segmentSize;
      for (size_t offset = 0; offset < d.size; offset += step) {
        got.emplace_back(d.buffer[offset], std::min(step, d.size - offset));
      }
    }
  }
  std::vector<std::pair<uint8_t, size_t>> sent;
  for (size_t i = 0; i < plan.size(); ++i) sent.emplace_back(uint8_t(i + 1), plan[i].second);
  EXPECT_EQ(got, sent);
  // How many slots were used depends on the kernel's coalescing, so the number is recorded for the
  // reader and not asserted.
  RecordProperty("receives", std::to_string(receives));
}

TEST_F(LoopbackLayers, RunsOfEqualDatagramsArriveWhole) {
  // Runs that one message can carry, ended by a shorter datagram, a longer one, or another
  // destination.
  auto c = stack.createSocketLayer();
  auto portC = c->open(0);
  ASSERT_TRUE(portC);
  std::vector<std::pair<uint16_t, size_t>> plan;
  for (int i = 0; i < 6; ++i) plan.emplace_back(*portB, 1000);
  plan.emplace_back(*portB, 400);
  for (int i = 0; i < 3; ++i) plan.emplace_back(*portB, 1000);
  plan.emplace_back(*portB, 1500);
  for (int i = 0; i < 2; ++i) plan.emplace_back(*portC, 1000);
  plan.emplace_back(*portB, 1000);
  std::vector<std::vector<uint8_t>> bytes;
  a->sendBatch(numberedBatch(bytes, plan));
  std::vector<std::pair<uint8_t, size_t>> toB, toC;
  // Sorts the plan by destination but keeps the batch-wide numbers: 1 to 11 and 14 are expected at
  // b, 12 and 13 at c.
  for (size_t i = 0; i < plan.size(); ++i) {
    (plan[i].first == *portB ? toB : toC).emplace_back(uint8_t(i + 1), plan[i].second);
  }
  EXPECT_EQ(receiveNumbered(*b, toB.size()), toB);
  EXPECT_EQ(receiveNumbered(*c, toC.size()), toC);
}

// A network namespace of the test thread's own, with loopback up at `mtu`; skips without root.
class SmallLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespace_.entered()) {
      GTEST_SKIP() << "needs root to enter a network namespace of its own: "
                   << namespace_.failure();
    }
    // The interface ioctls have to be issued on some socket; nothing is sent through this one.
    UniqueFd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    request.ifr_mtu = 1280;
    ASSERT_EQ(ioctl(control.get(), SIOCSIFMTU, &request), 0) << std::strerror(errno);
    // The flags share a union with the MTU in ifreq, so they are read after the MTU has been set.
    // The write that follows then adds IFF_UP to what the kernel reported.
    ASSERT_EQ(ioctl(control.get(), SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
    request.ifr_flags |= IFF_UP;
    ASSERT_EQ(ioctl(control.get(), SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
  }

  OwnNetworkNamespace namespace_;
};

TEST_F(SmallLoopback, DatagramsLongerThanTheMtuStillLeaveInARun) {
  // The kernel cannot cut a message into datagrams that each need fragmenting: they go one by one.
  LinuxUdp stack;
  auto a = stack.createSocketLayer(), b = stack.createSocketLayer();
  auto portB = b->open(0);
  ASSERT_TRUE(a->open(0) && portB);
  std::vector<std::vector<uint8_t>> bytes;
  a->sendBatch(numberedBatch(bytes, {{*portB, 1400}, {*portB, 1400}, {*portB, 1400}, {*portB, 200}}));
  // These 600 bytes fit the MTU of 1280 where the 1400 did not, which shows that runs still arrive
  // after one that had to be sent singly. Numbering restarts, hence the second 1 and 2 in the
  // expected list.
  a->sendBatch(numberedBatch(bytes, {{*portB, 600}, {*portB, 600}}));
  EXPECT_EQ(receiveNumbered(*b, 6), (std::vector<std::pair<uint8_t, size_t>>{
                                        {1, 1400}, {2, 1400}, {3, 1400}, {4, 200}, {1, 600}, {2, 600}}));
}

TEST_F(LoopbackLayers, DropsDatagramsLongerThanTheirBufferAndBlackholedSends) {
  // 3000 bytes exceed the receiver's 2048-byte slots. Neither this datagram nor the blackholed one
  // makes send report an error; the 20 bytes sent last are what proves both were dropped.
  ASSERT_FALSE(a->send(address("127.0.0.1"), *portB, std::vector<uint8_t>(3000, 1)));
  ASSERT_FALSE(a->bindToInterface(IpFamily::kV4, 0, true));
  ASSERT_FALSE(a->send(address("127.0.0.1"), *portB, std::vector<uint8_t>(10, 2)));
  ASSERT_FALSE(a->bindToInterface(IpFamily::kV4, 0, false));
  ASSERT_FALSE(a->send(address("127.0.0.1"), *portB, std::vector<uint8_t>(20, 3)));
  Receiver r;
  auto count = b->receive(IpFamily::kV4, r.batch, {});
  ASSERT_TRUE(count);
  ASSERT_EQ(*count, 1u);
  EXPECT_EQ(r.batch[0].size, 20u);
  EXPECT_EQ(r.batch[0].buffer[0], 3);
}

TEST(LinuxUdp, AStopRequestEndsAWaitingReceive) {
  LinuxUdp stack;
  auto layer = stack.createSocketLayer();
  ASSERT_TRUE(layer->open(0));
  Receiver r;
  std::stop_source stop;
  // Starts at 99 so that the final 0 can only have come from the receive, and shows that a stop
  // counts as an empty result and not as an error.
  Result<size_t> result = size_t{99};
  std::thread receiver([&] { result = layer->receive(IpFamily::kV4, r.batch, stop.get_token()); });
  // Gives the thread time to be waiting inside receive. If the stop comes first on a slow machine,
  // the same result is expected.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  // The join must come before `result` is read, since the other thread writes it.
  receiver.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0u);
}

TEST(LinuxUdp, UnopenedLayerAndUnknownInterfaceAreErrors) {
  LinuxUdp stack;
  auto layer = stack.createSocketLayer();
  Receiver r;
  // The macros look mixed because receive and open return a Result, which is false on failure,
  // while send and bindToInterface return an Error, which is true on failure.
  EXPECT_FALSE(layer->receive(IpFamily::kV4, r.batch, {}));
  EXPECT_TRUE(layer->send(address("127.0.0.1"), 9, std::vector<uint8_t>(1, 0)));
  ASSERT_TRUE(layer->open(0));
  EXPECT_FALSE(layer->open(0));
  EXPECT_TRUE(layer->bindToInterface(IpFamily::kV4, 999999, false));
}

TEST(LinuxUdp, APortInUseKeepsItsSocketErrorCode) {
  LinuxUdp stack;
  auto first = stack.createSocketLayer();
  const auto port = first->open(0);
  ASSERT_TRUE(port);
  // `first` is still open here, so its port is taken when the second layer asks for it by number.
  auto second = stack.createSocketLayer();
  const auto refused = second->open(*port);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().hasCode(10048)) << refused.error().message();  // WSAEADDRINUSE
}

// The marks of this process's UDP sockets bound to `port`, one per family.
std::vector<uint32_t> marksOnPort(uint16_t port) {
  std::vector<uint32_t> marks;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return marks;
  while (const dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    int type = 0;
    socklen_t typeLength = sizeof type;
    // atoi gives 0 for "." and "..", so skipping the standard streams skips those entries too. The
    // descriptor of the directory being read is no socket and drops out at getsockname.
    if (fd <= 2 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) < 0 ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) < 0 || type != SOCK_DGRAM) {
      continue;
    }
    const uint16_t bound = local.ss_family == AF_INET
                               ? ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port)
                               : ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
    uint32_t mark = 0;
    socklen_t markLength = sizeof mark;
    if (bound == port && getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &markLength) == 0) {
      marks.push_back(mark);
    }
  }
  closedir(fds);
  return marks;
}

// Runs `body` on a thread of its own without the capabilities that marking a socket needs.
template <typename Body>
void withoutNetworkCapabilities(Body body) {
  // The raw capset call changes the calling thread alone, so the test's own thread keeps its
  // capabilities and the reduced set ends with this one.
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    for (int capability : {CAP_NET_ADMIN, CAP_NET_RAW}) {
      // The sets are words of 32 bits. CAP_NET_ADMIN is 12 and CAP_NET_RAW 13, so both are cleared
      // in word 0, at bits 12 and 13, and the rest of what capget read is written back unchanged.
      data[capability / 32].effective &= ~(1u << (capability % 32));
    }
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
    body();
  }).join();
}

TEST(LinuxUdp, AMarkReachesBothSocketsAndAMarkRefusedKeepsItsCode) {
  if (geteuid() != 0) GTEST_SKIP() << "marking a socket needs CAP_NET_ADMIN";
  LinuxUdp stack;
  auto layer = stack.createSocketLayer();
  ASSERT_FALSE(layer->setMark(0x5a17));  // before open: taken when the sockets open
  const auto port = layer->open(0);
  ASSERT_TRUE(port);
  // How many sockets there are depends on the families the host offers, so the count is taken from
  // what is found. The check for at least one keeps two empty lists from passing as equal.
  const std::vector<uint32_t> expected(marksOnPort(*port).size(), 0x5a17);
  EXPECT_GE(expected.size(), 1u);
  EXPECT_EQ(marksOnPort(*port), expected);
  ASSERT_FALSE(layer->setMark(0x77));
  EXPECT_EQ(marksOnPort(*port), std::vector<uint32_t>(expected.size(), 0x77));

  withoutNetworkCapabilities([&] {
    const Error refused = layer->setMark(0x78);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused.hasCode(5)) << refused.message();  // EPERM's entry
    EXPECT_FALSE(layer->setMark(0x77)) << "the mark it has needs no capability";
  });
  // The refused 0x78 must have changed neither socket.
  EXPECT_EQ(marksOnPort(*port), std::vector<uint32_t>(expected.size(), 0x77));
}

}  // namespace
}  // namespace hl
