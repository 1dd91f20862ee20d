#include "platform/linux/linux_udp.h"

#include <gtest/gtest.h>

#include <thread>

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

// Two open layers on loopback: a sends, b receives.
class LoopbackLayers : public ::testing::Test {
 protected:
  void SetUp() override {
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
    ASSERT_FALSE(a->send(address("127.0.0.1"), *portB, std::vector<uint8_t>(100 * i, i)));
  }
  Receiver r;
  size_t got = 0;
  while (got < 3) {
    auto count = b->receive(IpFamily::kV4, std::span(r.batch).subspan(got), {});
    ASSERT_TRUE(count) << count.error().message();
    got += *count;
  }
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
  const std::vector<uint8_t> dropped(70, 7), last(99, 9);
  a->sendBatch(std::vector<UdpOutgoing>{{address("127.0.0.1"), *portB, dropped}});
  ASSERT_FALSE(a->bindToInterface(IpFamily::kV4, 0, false));
  a->sendBatch(std::vector<UdpOutgoing>{{address("127.0.0.1"), *portB, last}});
  Receiver r;
  std::vector<size_t> sizes;
  while (sizes.size() < 6) {
    auto count = b->receive(IpFamily::kV4, r.batch, {});
    ASSERT_TRUE(count);
    for (size_t i = 0; i < *count; ++i) sizes.push_back(r.batch[i].size);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{51, 52, 53, 54, 55, 99}));
}

TEST_F(LoopbackLayers, DropsDatagramsLongerThanTheirBufferAndBlackholedSends) {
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
  Result<size_t> result = size_t{99};
  std::thread receiver([&] { result = layer->receive(IpFamily::kV4, r.batch, stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  receiver.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0u);
}

TEST(LinuxUdp, UnopenedLayerAndUnknownInterfaceAreErrors) {
  LinuxUdp stack;
  auto layer = stack.createSocketLayer();
  Receiver r;
  EXPECT_FALSE(layer->receive(IpFamily::kV4, r.batch, {}));
  EXPECT_TRUE(layer->send(address("127.0.0.1"), 9, std::vector<uint8_t>(1, 0)));
  ASSERT_TRUE(layer->open(0));
  EXPECT_FALSE(layer->open(0));
  EXPECT_TRUE(layer->bindToInterface(IpFamily::kV4, 999999, false));
}

}  // namespace
}  // namespace hl
