#include "engine/dataplane/handshake_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/host_thread.h"
#include "engine/dataplane/test_link.h"
#include "engine/dataplane/wire.h"

namespace hl::engine::dataplane {
namespace {

using namespace std::chrono_literals;

// Counts what is delivered; sends to `held` wait until released (bounded, so that a fault fails
// the test instead of hanging it). Any thread.
class GatedOutput final : public DataPlaneOutput {
 public:
  explicit GatedOutput(Endpoint held) : held_(std::move(held)) {}
  void sendDatagram(const Endpoint& to, Bytes datagram) override {
    std::unique_lock lock(mutex_);
    if (to == held_) {
      waiting_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 10s, [this] { return released_; });
      return;
    }
    sent_.emplace_back(datagram.begin(), datagram.end());
  }
  void deliverPacket(Bytes) override { ++delivered; }

  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return waiting_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::vector<uint8_t>> takeSent() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }

  std::atomic<size_t> delivered{0};

 private:
  const Endpoint held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false, released_ = false;
  std::vector<std::vector<uint8_t>> sent_;
};

TEST(HandshakeWorker, TransportFlowsWhileHandshakeWorkWaitsAndAFullQueueDropsHandshakes) {
  SimClock clock;
  const Endpoint slowPeer = *Endpoint::parse("192.0.2.9:51820");
  GatedOutput output(slowPeer);
  HandshakeWorker* worker = nullptr;
  std::atomic<size_t> refused{0};
  DataPlaneOptions options;
  options.handOff = [&](HandshakeJob job) {
    const bool queued = worker->post(std::move(job));
    if (!queued) ++refused;
    return queued;
  };
  DataPlane b(clock, output, std::move(options));
  HandshakeWorker handshakes(b);  // joined before b goes
  worker = &handshakes;
  const Endpoint bEndpoint = *Endpoint::parse("192.0.2.2:51820");
  Side a{clock, "192.0.2.1:51820", "10.0.0.1", {}};
  Side c{clock, "192.0.2.9:51820", "10.0.0.9", {}};  // its response waits at the gate
  DeviceConfig bConfig;
  bConfig.setPrivateKey(randomKey());
  const IpAddress bTunnel = *IpAddress::parse("10.0.0.2", false);
  for (Side* side : {&a, &c}) {
    bConfig.findOrAddPeer(side->publicKey()).endpoint = side->endpoint;
    bConfig.addAllowedIp(side->publicKey(), IpPrefix{side->tunnel, 32});
    side->config.findOrAddPeer(*bConfig.publicKey()).endpoint = bEndpoint;
    side->config.addAllowedIp(*bConfig.publicKey(), IpPrefix{bTunnel, 32});
    side->plane.configure(side->config);
  }
  b.configure(bConfig);

  // a and b make a session through the worker.
  a.plane.sendPacket(ipv4Packet(a.tunnel, bTunnel, 60));
  b.receiveDatagram(a.endpoint, a.output.sent.back().bytes);
  std::vector<std::vector<uint8_t>> response;
  for (int i = 0; i < 10000 && response.empty(); ++i) {
    response = output.takeSent();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(response.size(), 1u);
  a.plane.receiveDatagram(bEndpoint, response[0]);
  b.receiveDatagram(a.endpoint, a.output.sent.back().bytes);  // a's staged packet
  ASSERT_EQ(output.delivered.load(), 1u);

  // c's initiation holds the worker; then handshake messages pile up beyond the queue.
  c.plane.sendPacket(ipv4Packet(c.tunnel, bTunnel, 60));
  const std::vector<uint8_t> initiation = c.output.sent.back().bytes;
  b.receiveDatagram(c.endpoint, initiation);
  ASSERT_TRUE(output.waitUntilHeld());
  const size_t flood = HandshakeWorker::kReceivedCapacity + 100;
  for (size_t i = 0; i < flood; ++i) b.receiveDatagram(c.endpoint, initiation);
  EXPECT_EQ(refused.load(), 100u);

  a.output.sent.clear();
  for (uint8_t i = 0; i < 50; ++i) a.plane.sendPacket(ipv4Packet(a.tunnel, bTunnel, 100, i));
  for (const Datagram& d : a.output.sent) b.receiveDatagram(a.endpoint, d.bytes);
  EXPECT_EQ(output.delivered.load(), 51u);
  output.release();
}

// Waking the thread is a system call on the receiving thread; during a flood the thread lingers
// after its work, so that posts meanwhile are taken up without one.
TEST(HandshakeWorker, PostsWhileTheThreadLingersAfterItsWorkDoNotWakeIt) {
  SimClock clock;
  GatedOutput output(*Endpoint::parse("192.0.2.9:51820"));  // nothing is held here
  DataPlane plane(clock, output);
  const auto sendJob = [](uint8_t tag) {
    return HandshakeJob{HandshakeJob::Kind::kSend, *Endpoint::parse("192.0.2.1:51820"), {tag}};
  };
  const auto waitForSends = [&](size_t count) {
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 10000 && sent.size() < count; ++i) {
      for (auto& datagram : output.takeSent()) sent.push_back(std::move(datagram));
      std::this_thread::sleep_for(1ms);
    }
    return sent;
  };
  // Lingering far longer than the test runs, so that no post can fall after it.
  HandshakeWorker worker(plane, 1ms, 60s);
  ASSERT_TRUE(worker.post(sendJob(1)));
  ASSERT_EQ(waitForSends(1).size(), 1u);
  for (uint8_t tag = 2; tag <= 10; ++tag) ASSERT_TRUE(worker.post(sendJob(tag)));
  EXPECT_EQ(waitForSends(9).size(), 9u);
  EXPECT_EQ(worker.wakeups(), 0u);
}

// Under a flood of key exchanges the transport threads must win their core over this one.
TEST(HandshakeWorker, JobsRunAtTheLowestNormalPriority) {
  class PriorityOutput final : public DataPlaneOutput {
   public:
    void sendDatagram(const Endpoint&, Bytes) override {
      priority = thisThreadsPriority();
      ran = true;
    }
    void deliverPacket(Bytes) override {}
    std::atomic<int> priority{0};
    std::atomic<bool> ran{false};
  } output;
  SimClock clock;
  DataPlane plane(clock, output);
  const int ownPriority = thisThreadsPriority();
  {
    HandshakeWorker worker(plane);
    ASSERT_TRUE(worker.post(
        HandshakeJob{HandshakeJob::Kind::kSend, *Endpoint::parse("192.0.2.1:51820"), {1}}));
    for (int i = 0; i < 10000 && !output.ran; ++i) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(output.ran.load());
  EXPECT_EQ(output.priority.load(), kLowestNormalPriority);
  EXPECT_EQ(thisThreadsPriority(), ownPriority);  // the caller's thread is left alone
}

}  // namespace
}  // namespace hl::engine::dataplane
