#include "engine/runtime/packet_batches.h"

#include <gtest/gtest.h>

#include <numeric>

namespace hl::engine {
namespace {

TEST(PacketBatches, ACoalescedReceiveSplitsAtItsSegmentSize) {
  struct Case {
    size_t size, segmentSize;
    std::vector<size_t> expected;
  };
  const Case cases[] = {
      {1000, 0, {1000}},               // one datagram
      {0, 0, {0}},                     // an empty datagram is still one
      {3000, 1000, {1000, 1000, 1000}},
      {2500, 1000, {1000, 1000, 500}},  // the last one shorter
      {700, 1000, {700}},               // a segment size beyond the bytes
  };
  std::vector<uint8_t> space(4096);
  std::iota(space.begin(), space.end(), uint8_t{0});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " by " << c.segmentSize);
    UdpDatagram received;
    received.buffer = space;
    received.size = c.size;
    received.segmentSize = c.segmentSize;
    received.from = *IpAddress::parse("192.0.2.7", false);
    received.fromPort = 4500;
    // Starting with one element shows that the split appends, so result i is found at out[i + 1].
    std::vector<dataplane::ReceivedDatagram> out(1);  // what was there stays
    appendSegments(received, out);
    ASSERT_EQ(out.size(), c.expected.size() + 1);
    size_t offset = 0;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const dataplane::ReceivedDatagram& d = out[i + 1];
      EXPECT_EQ(d.bytes.size(), c.expected[i]);
      // Each part must point into the receive buffer itself, directly after the part before it.
      EXPECT_EQ(d.bytes.data(), space.data() + offset);
      EXPECT_EQ(d.from.text(), "192.0.2.7:4500");
      offset += c.expected[i];
    }
  }
}

TEST(PacketBatches, ADatagramWrittenInItsSpaceStaysThereAndOthersAreCopied) {
  OutgoingBatch batch;
  const Endpoint to = *Endpoint::parse("192.0.2.9:51820");
  const std::span<uint8_t> space = batch.space(100);
  ASSERT_EQ(space.size(), 100u);
  std::fill(space.begin(), space.end(), uint8_t{7});
  // Only the 60 bytes added are used up, not the 100 asked for, so the next datagram is expected
  // at offset 60.
  ASSERT_TRUE(batch.add(to, space.first(60)));  // shorter than asked for
  const std::vector<uint8_t> other(30, 9);
  ASSERT_TRUE(batch.add(to, other));
  ASSERT_EQ(batch.datagrams().size(), 2u);
  EXPECT_EQ(batch.datagrams()[0].bytes.data(), space.data());
  EXPECT_EQ(batch.datagrams()[0].bytes.size(), 60u);
  EXPECT_EQ(batch.datagrams()[1].bytes.data(), space.data() + 60);
  EXPECT_EQ(std::vector<uint8_t>(batch.datagrams()[1].bytes.begin(),
                                 batch.datagrams()[1].bytes.end()),
            other);
  // Two are in already, so 62 more make 64. Together they take 60 + 63 * 30 = 1950 bytes, far less
  // than the arena holds, so it is the datagram count that stops the next add.
  for (size_t i = 2; i < OutgoingBatch::kDatagrams; ++i) ASSERT_TRUE(batch.add(to, other));
  EXPECT_TRUE(batch.space(10).empty());  // full: no room handed out that add would refuse
  EXPECT_FALSE(batch.add(to, other));
}

}  // namespace
}  // namespace hl::engine
