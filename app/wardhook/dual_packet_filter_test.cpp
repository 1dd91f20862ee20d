// The packet filter's buffers: packets are read into buffers the filter keeps, judged there and
// sent from there, batch after batch, with nothing copied in between.
#include "app/wardhook/dual_packet_filter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "app/wardhook/sim_fixture.h"

namespace hl::wardhook {
namespace {

// The simulated driver, with the buffers that cross each call recorded.
class recording_driver final : public NdisDriver {
 public:
  explicit recording_driver(std::unique_ptr<NdisDriver> inner) : inner_(std::move(inner)) {}

  uint32_t version() override { return inner_->version(); }
  Result<std::vector<NdisAdapter>> tcpipBoundAdapters() override {
    return inner_->tcpipBoundAdapters();
  }
  std::string friendlyName(const std::string& name) override { return inner_->friendlyName(name); }
  bool isNdiswanIp(const std::string& name) override { return inner_->isNdiswanIp(name); }
  bool isNdiswanIpv6(const std::string& name) override { return inner_->isNdiswanIpv6(name); }
  Result<std::vector<RasLink>> rasLinks(uint64_t adapter) override {
    return inner_->rasLinks(adapter);
  }
  bool setAdapterMode(uint64_t adapter, uint32_t flags) override {
    return inner_->setAdapterMode(adapter, flags);
  }
  bool flushAdapterPacketQueue(uint64_t adapter) override {
    return inner_->flushAdapterPacketQueue(adapter);
  }
  bool waitPackets(uint64_t adapter, std::stop_token stop) override {
    return inner_->waitPackets(adapter, stop);
  }
  // Notes the addresses the filter offers for this read, then forwards the call. The lock is
  // released first, so the inner driver runs without it.
  size_t readPackets(uint64_t adapter, std::span<IntermediateBuffer* const> into) override {
    {
      std::lock_guard lock(mutex_);
      // The span is just a view, so its pointers are copied; the packets themselves are not.
      reads_.emplace_back(into.begin(), into.end());
    }
    return inner_->readPackets(adapter, into);
  }
  void sendPacketsToAdapter(uint64_t adapter,
                            std::span<const IntermediateBuffer* const> packets) override {
    record_sent(packets);
    inner_->sendPacketsToAdapter(adapter, packets);
  }
  void sendPacketsToMstcp(uint64_t adapter,
                          std::span<const IntermediateBuffer* const> packets) override {
    record_sent(packets);
    inner_->sendPacketsToMstcp(adapter, packets);
  }
  bool setPacketFilterTable(std::span<const StaticFilter> rules) override {
    return inner_->setPacketFilterTable(rules);
  }
  bool waitAdapterListChange(std::stop_token stop) override {
    return inner_->waitAdapterListChange(stop);
  }

  // Returns a copy made under the lock, so a test can examine it while the packet thread goes on
  // recording.
  std::vector<std::vector<IntermediateBuffer*>> reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::vector<const IntermediateBuffer*> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  // Joins the batches of both send directions into one flat list, in call order. It keeps
  // addresses, not contents, which is what lets the test recognise a packet sent from some other
  // buffer.
  void record_sent(std::span<const IntermediateBuffer* const> packets) {
    std::lock_guard lock(mutex_);
    sent_.insert(sent_.end(), packets.begin(), packets.end());
  }

  std::unique_ptr<NdisDriver> inner_;
  std::mutex mutex_;
  std::vector<std::vector<IntermediateBuffer*>> reads_;
  std::vector<const IntermediateBuffer*> sent_;
};

// Wraps the driver that the inner API opens in a recording_driver, so the filter under test uses
// the recorder without knowing it. An error from the inner API is passed through and `opened`
// stays as it was.
class recording_ndis final : public NdisApi {
 public:
  explicit recording_ndis(NdisApi& inner) : inner_(inner) {}
  Result<std::unique_ptr<NdisDriver>> openDriver() override {
    auto driver = inner_.openDriver();
    if (!driver) return driver.error();
    auto recording = std::make_unique<recording_driver>(std::move(*driver));
    // Taken before the move below gives the driver to the caller.
    opened = recording.get();
    return std::unique_ptr<NdisDriver>(std::move(recording));
  }
  // Not owned: it is valid only while whoever received the driver, here the filter, keeps it
  // alive.
  recording_driver* opened = nullptr;

 private:
  NdisApi& inner_;
};

// Sends nine outgoing frames through slot 1 and compares buffer addresses at reading, judging and
// sending, then checks where each frame ended up.
TEST_F(sim_test, PacketsAreJudgedAndSentFromTheFiltersOwnBuffers) {
  recording_ndis recording(ndis);
  std::mutex mutex;
  std::vector<const IntermediateBuffer*> judged;
  auto note = [&](uint64_t, IntermediateBuffer& packet) {
    // The callback runs on the slot's packet thread, not on the test's.
    std::lock_guard lock(mutex);
    judged.push_back(&packet);
    // Odd-length frames go back to the stack, even ones on to the network.
    return packet.length % 2 == 1 ? packet_action::revert : packet_action::pass;
  };
  // Index 2 is slot 1 outgoing. The other three callbacks are empty and would pass their packets
  // unjudged.
  dual_packet_filter filter(recording, logs.log, {nullptr, nullptr, note, nullptr});
  ASSERT_NE(recording.opened, nullptr);
  ASSERT_TRUE(filter.start_filter(ethernet_handle(), 1));

  for (int batch = 0; batch < 3; ++batch) {
    for (size_t length : {60, 61, 62}) {
      ndis.injectFrame(ethernet_handle(), true, std::vector<uint8_t>(length, 0x42));
    }
    // Letting the filter finish before the next frames are injected makes each round need a read
    // of its own, hence at least three reads below.
    ndis.awaitUserModeIdle();
  }
  // Stopping joins the packet thread, so `judged` can be read below without the mutex.
  filter.stop_filter(1);

  const auto reads = recording.opened->reads();
  ASSERT_GE(reads.size(), 3u);
  const std::set<const IntermediateBuffer*> own(reads.front().begin(), reads.front().end());
  // A set drops duplicates, so a size of kBatch shows that all the buffers in a read are distinct.
  EXPECT_EQ(own.size(), dual_packet_filter::kBatch);
  for (const auto& read : reads) EXPECT_EQ(read, reads.front()) << "the same buffers every read";
  // Three rounds of three frames make nine, each judged once and sent once.
  EXPECT_EQ(judged.size(), 9u);
  for (const IntermediateBuffer* packet : judged) EXPECT_TRUE(own.contains(packet));
  const auto sent = recording.opened->sent();
  EXPECT_EQ(sent.size(), 9u);
  for (const IntermediateBuffer* packet : sent) {
    EXPECT_TRUE(own.contains(packet)) << "sent from a copy";
  }
  int to_network = 0, to_stack = 0;
  for (const SimFrameEvent& e : ndis.takeFrameEvents()) {
    // The frame must come out with the filling it was injected with, whatever its length.
    EXPECT_EQ(e.frame, std::vector<uint8_t>(e.frame.size(), 0x42));
    (e.end == SimFrameEnd::kNetwork ? to_network : to_stack) += 1;
    // Comparing the two conditions checks both ways: a 61-byte frame must end at the stack, and no
    // other length may.
    EXPECT_EQ(e.end == SimFrameEnd::kStack, e.frame.size() == 61) << e.frame.size();
  }
  // Lengths 60 and 62 pass in each of three rounds, 2 * 3 = 6; length 61 is reverted once a round,
  // which gives 3.
  EXPECT_EQ(to_network, 6);
  EXPECT_EQ(to_stack, 3);
}

}  // namespace
}  // namespace hl::wardhook
