#include "platform/windows/windows_udp.h"

#include <winsock2.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "base/hang_guard.h"
#include "tests/windows_doubles/process_census.h"
#include "tests/windows_doubles/rio/overlapped_rio.h"

namespace hl {
namespace {

struct Receiver {
  Receiver() {
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i].buffer = std::span(space).subspan(i * 2048, 2048);
    }
  }
  std::vector<uint8_t> space = std::vector<uint8_t>(4 * 2048);
  std::array<UdpDatagram, 4> batch;
};

IpAddress address(const char* text) { return *IpAddress::parse(text, false); }

// The sizes and first bytes of what `layer` receives on `family`, until `count` have come or a
// receive fails or the hang guard gives up.
std::vector<std::pair<uint8_t, size_t>> receiveNumbered(UdpSocketLayer& layer, IpFamily family,
                                                        size_t count) {
  const HangGuard guard;
  Receiver r;
  std::vector<std::pair<uint8_t, size_t>> got;
  while (got.size() < count) {
    auto received = layer.receive(family, r.batch, guard.token());
    if (!received || *received == 0) break;
    for (size_t i = 0; i < *received; ++i) got.emplace_back(r.batch[i].buffer[0], r.batch[i].size);
  }
  return got;
}

// The same cases over both ways of moving datagrams: overlapped I/O (what Wine's Winsock offers)
// and registered I/O served by the test's table.
enum class Path { kOverlapped, kRegisteredIo };

class WindowsUdpLayers : public ::testing::TestWithParam<Path> {
 protected:
  WindowsUdpLayers() {
    if (GetParam() == Path::kRegisteredIo) rio.emplace();
    stack.emplace(rio ? rio->source() : RegisteredIoSource());
  }

  void SetUp() override {
    a = stack->createSocketLayer();
    b = stack->createSocketLayer();
    portA = a->open(0);
    portB = b->open(0);
    ASSERT_TRUE(portA) << portA.error().message();
    ASSERT_TRUE(portB) << portB.error().message();
    ASSERT_NE(*portA, 0);
  }

  void TearDown() override {
    a.reset();
    b.reset();
    if (rio) {
      EXPECT_GT(rio->calls("RIOSendEx"), 0u) << "the registered-I/O path was not taken";
      EXPECT_EQ(rio->registeredBuffers(), 0u);
      EXPECT_EQ(rio->completionQueues(), 0u);
      EXPECT_EQ(rio->requestsInFlight(), 0u);
    }
  }

  std::optional<OverlappedRio> rio;
  std::optional<WindowsUdp> stack;
  std::unique_ptr<UdpSocketLayer> a, b;
  Result<uint16_t> portA = uint16_t{0}, portB = uint16_t{0};
};

INSTANTIATE_TEST_SUITE_P(Paths, WindowsUdpLayers,
                         ::testing::Values(Path::kOverlapped, Path::kRegisteredIo),
                         [](const auto& info) {
                           return info.param == Path::kOverlapped ? "Overlapped" : "RegisteredIo";
                         });

TEST_P(WindowsUdpLayers, CarriesDatagramsOfBothFamiliesInBatchesAndNamesTheSender) {
  const struct {
    const char* to;
    IpFamily family;
  } cases[] = {{"127.0.0.1", IpFamily::kV4}, {"::1", IpFamily::kV6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    for (uint8_t i = 1; i <= 3; ++i) {
      ASSERT_FALSE(a->send(address(c.to), *portB, std::vector<uint8_t>(100 * i, i)));
    }
    Receiver r;
    size_t got = 0;
    const HangGuard guard;
    while (got < 3) {
      auto count = b->receive(c.family, std::span(r.batch).subspan(got), guard.token());
      ASSERT_TRUE(count) << count.error().message();
      ASSERT_GT(*count, 0u) << "nothing came";
      got += *count;
    }
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.batch[i].size, 100 * (i + 1));
      EXPECT_EQ(r.batch[i].buffer[0], i + 1);
      EXPECT_EQ(r.batch[i].from.text(), c.to);
      EXPECT_EQ(r.batch[i].fromPort, *portA);
    }
  }
}

TEST_P(WindowsUdpLayers, ABatchLeavesInOrderAndABlackholedFamilyDropsItsShare) {
  std::vector<std::vector<uint8_t>> bytes;
  for (uint8_t i = 1; i <= 70; ++i) bytes.emplace_back(50 + i, i);  // more than one batch's slots
  std::vector<UdpOutgoing> batch;
  for (const auto& datagram : bytes) batch.push_back({address("127.0.0.1"), *portB, datagram});
  a->sendBatch(batch);
  ASSERT_FALSE(a->bindToInterface(IpFamily::kV4, 0, true));
  const std::vector<uint8_t> dropped(70, 0xd), last(99, 0xe);
  a->sendBatch(std::vector<UdpOutgoing>{{address("127.0.0.1"), *portB, dropped}});
  ASSERT_FALSE(a->send(address("127.0.0.1"), *portB, dropped));
  ASSERT_FALSE(a->bindToInterface(IpFamily::kV4, 0, false));
  a->sendBatch(std::vector<UdpOutgoing>{{address("127.0.0.1"), *portB, last}});
  std::vector<std::pair<uint8_t, size_t>> expected;
  for (uint8_t i = 1; i <= 70; ++i) expected.emplace_back(i, 50 + i);
  expected.emplace_back(0xe, 99);
  EXPECT_EQ(receiveNumbered(*b, IpFamily::kV4, expected.size()), expected);
}

TEST_P(WindowsUdpLayers, DropsDatagramsLongerThanTheirBuffer) {
  ASSERT_FALSE(a->send(address("127.0.0.1"), *portB, std::vector<uint8_t>(3000, 1)));
  ASSERT_FALSE(a->send(address("127.0.0.1"), *portB, std::vector<uint8_t>(20, 3)));
  EXPECT_EQ(receiveNumbered(*b, IpFamily::kV4, 1), (std::vector<std::pair<uint8_t, size_t>>{{3, 20}}));
}

TEST_P(WindowsUdpLayers, AStopRequestEndsAWaitingReceive) {
  Receiver r;
  std::stop_source stop;
  Result<size_t> result = size_t{99};
  std::thread receiver([&] { result = b->receive(IpFamily::kV4, r.batch, stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  receiver.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 0u);
  ASSERT_FALSE(a->send(address("127.0.0.1"), *portB, std::vector<uint8_t>(5, 4)));  // for TearDown
}

// The layers' sockets, ports, events and completion queues end with them: the process's handles
// grow by less than one per layer. (Wine makes three objects of its own once, at a time of its
// choosing: a count that must stay the same would fail now and then.)
TEST_P(WindowsUdpLayers, ALayerReleasesWhatItOpened) {
  constexpr size_t kRounds = 8;
  std::optional<size_t> before;  // after a first round, which may start the run time's own objects
  for (size_t round = 0; round <= kRounds; ++round) {
    if (round == 1) before = process_census::handleCount();
    auto layer = stack->createSocketLayer();
    auto port = layer->open(0);
    ASSERT_TRUE(port) << port.error().message();
    ASSERT_FALSE(layer->send(address("127.0.0.1"), *port, std::vector<uint8_t>(10, 5)));
    EXPECT_EQ(receiveNumbered(*layer, IpFamily::kV4, 1),
              (std::vector<std::pair<uint8_t, size_t>>{{5, 10}}));
  }
  ASSERT_GT(*before, 0u);
  EXPECT_LT(process_census::handleCount(), *before + kRounds);
}

// The loopback interface's index, which both families have.
uint32_t loopbackIndex() {
  ULONG size = 16 << 10;
  std::vector<uint8_t> space(size);
  auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(space.data());
  if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, adapters, &size) != NO_ERROR) return 0;
  for (auto* adapter = adapters; adapter; adapter = adapter->Next) {
    if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) return adapter->IfIndex;
  }
  return 0;
}

TEST_P(WindowsUdpLayers, BindsIPv4ToAnInterfaceAndIndexZeroUnbinds) {
  const uint32_t loopback = loopbackIndex();
  ASSERT_NE(loopback, 0u);
  ASSERT_FALSE(a->bindToInterface(IpFamily::kV4, loopback, false));
  ASSERT_FALSE(a->send(address("127.0.0.1"), *portB, std::vector<uint8_t>(30, 6)));
  const Error unknown = a->bindToInterface(IpFamily::kV4, 0x7fff0000, false);
  EXPECT_TRUE(unknown) << "an index no interface has";
  ASSERT_FALSE(a->bindToInterface(IpFamily::kV4, 0, false));
  ASSERT_FALSE(a->send(address("127.0.0.1"), *portB, std::vector<uint8_t>(31, 7)));
  EXPECT_EQ(receiveNumbered(*b, IpFamily::kV4, 2),
            (std::vector<std::pair<uint8_t, size_t>>{{6, 30}, {7, 31}}));
}

TEST(WindowsUdp, UnopenedLayerAndSecondOpenAreErrors) {
  WindowsUdp stack(RegisteredIoSource{});
  auto layer = stack.createSocketLayer();
  Receiver r;
  EXPECT_FALSE(layer->receive(IpFamily::kV4, r.batch, {}));
  EXPECT_TRUE(layer->send(address("127.0.0.1"), 9, std::vector<uint8_t>(1, 0)));
  EXPECT_FALSE(layer->bindToInterface(IpFamily::kV4, 0, true)) << "kept for when it opens";
  ASSERT_TRUE(layer->open(0));
  EXPECT_FALSE(layer->open(0));
}

TEST(WindowsUdp, APortInUseKeepsItsSocketErrorCode) {
  WindowsUdp stack(RegisteredIoSource{});
  auto first = stack.createSocketLayer();
  const auto port = first->open(0);
  ASSERT_TRUE(port);
  auto second = stack.createSocketLayer();
  const auto refused = second->open(*port);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().hasCode(10048)) << refused.error().message();  // WSAEADDRINUSE
}

TEST(WindowsUdp, TheSystemsOwnChoiceCarriesDatagrams) {
  WindowsUdp stack;  // registered I/O where the system offers it, else overlapped I/O
  auto a = stack.createSocketLayer(), b = stack.createSocketLayer();
  const auto portB = b->open(0);
  ASSERT_TRUE(a->open(0));
  ASSERT_TRUE(portB);
  ASSERT_FALSE(a->send(address("127.0.0.1"), *portB, std::vector<uint8_t>(40, 8)));
  EXPECT_EQ(receiveNumbered(*b, IpFamily::kV4, 1), (std::vector<std::pair<uint8_t, size_t>>{{8, 40}}));
}

// A receive that ends with a socket error: the receiver gets that error, now and on every later
// call, without a hang; closing the layer leaves nothing registered, open or in flight.
TEST(WindowsUdpRegisteredIo, AReceiveFailingWithASocketErrorGivesItsErrorAndLeaksNothing) {
  OverlappedRio rio;
  {
    WindowsUdp stack(rio.source());
    auto a = stack.createSocketLayer(), b = stack.createSocketLayer();
    const auto portB = b->open(0);
    ASSERT_TRUE(a->open(0));
    ASSERT_TRUE(portB);
    rio.failReceive(1, WSAENETRESET);
    ASSERT_FALSE(a->send(address("127.0.0.1"), *portB, std::vector<uint8_t>(10, 1)));
    const HangGuard guard;
    Receiver r;
    for (int call = 0; call < 2; ++call) {
      const auto failed = b->receive(IpFamily::kV4, r.batch, guard.token());
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().hasCode(WSAENETRESET)) << failed.error().message();
      EXPECT_NE(failed.error().message().find("RIOReceiveEx"), std::string::npos);
    }
  }
  EXPECT_EQ(rio.registeredBuffers(), 0u);
  EXPECT_EQ(rio.completionQueues(), 0u);
  EXPECT_EQ(rio.requestsInFlight(), 0u);
}

}  // namespace
}  // namespace hl
