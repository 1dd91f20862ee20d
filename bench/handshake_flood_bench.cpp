// Transport throughput from one data plane into another while a third party floods the receiver
// with handshake initiations at 10,000 per second from 4096 addresses, with a valid MAC1 and an
// unknown static key: what anyone who knows the receiver's public key can send. The flood and
// the transport packets arrive on one receiving thread, as datagrams of one socket do.
//   first argument  0: no flood; 1: the flood's handshake work on the receiving thread;
//                   2: the flood handed to the handshake worker, as the engine runs it.
//   second argument 0: the flood carries no cookie, so under load it earns cookie replies only;
//                   1: each address answered its cookie reply first, so the flood carries a
//                      valid MAC2 and every message costs a key exchange.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/dataplane/cookie.h"
#include "engine/dataplane/handshake_worker.h"
#include "engine/dataplane/noise.h"
#include "engine/dataplane/test_link.h"
#include "engine/dataplane/wire.h"

namespace {

using namespace hl::engine::dataplane;
using hl::IpAddress;
using hl::Nanos;
using hl::engine::Endpoint;

constexpr size_t kPacketSize = 1420;
constexpr auto kFloodInterval = std::chrono::microseconds(100);  // 10,000 per second
constexpr size_t kFloodSources = 4096;

// Keeps what is sent while asked to, by destination, and counts the bytes delivered; any thread.
class CountingOutput final : public DataPlaneOutput {
 public:
  void sendDatagram(const Endpoint& to, Bytes datagram) override {
    if (keepLast.load()) last.assign(datagram.begin(), datagram.end());
    if (!keep.load()) return;
    std::lock_guard lock(mutex_);
    sent_[to.text()].assign(datagram.begin(), datagram.end());
  }
  void deliverPacket(Bytes ipPacket) override { delivered += ipPacket.size(); }
  std::map<std::string, std::vector<uint8_t>> takeSent() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }

  std::atomic<bool> keep{false};
  // The last datagram, for a plane whose sends come from one thread only.
  std::atomic<bool> keepLast{false};
  std::vector<uint8_t> last;
  std::atomic<uint64_t> delivered{0};

 private:
  std::mutex mutex_;                                  // guards sent_
  std::map<std::string, std::vector<uint8_t>> sent_;  // the last datagram to each destination
};

struct Plane {
  Plane(hl::Clock& clock, const char* address, const char* tunnelAddress, bool worker)
      : endpoint(*Endpoint::parse(address)), tunnel(*IpAddress::parse(tunnelAddress, false)) {
    config.setPrivateKey(randomKey());
    DataPlaneOptions options;
    if (worker) {
      options.handOff = [this](HandshakeJob job) { return handshakes->post(std::move(job)); };
    }
    plane = std::make_unique<DataPlane>(clock, output, std::move(options));
    if (worker) handshakes = std::make_unique<HandshakeWorker>(*plane);
  }
  ~Plane() { handshakes.reset(); }  // before the plane its thread uses

  // What the plane sent while `during` ran, waiting a little for a worker to finish.
  template <typename During>
  std::map<std::string, std::vector<uint8_t>> sentDuring(During during) {
    output.keep = true;
    during();
    if (handshakes) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    output.keep = false;
    return output.takeSent();
  }

  Endpoint endpoint;
  IpAddress tunnel;
  hl::engine::DeviceConfig config;
  CountingOutput output;
  std::unique_ptr<DataPlane> plane;
  std::unique_ptr<HandshakeWorker> handshakes;
};

struct Flood {
  std::vector<Endpoint> sources;
  std::vector<std::vector<uint8_t>> messages;  // one per source
};

// One initiation per source from a static key `responder` does not know, with a valid MAC1;
// with `cookies`, also a valid MAC2 from the cookie reply `responder` gave that source.
Flood makeFlood(Plane& responder, bool cookies) {
  Secret attackerKey, nothing;
  randomBytes({attackerKey.data(), 32});
  const LocalIdentity attacker = makeLocalIdentity(attackerKey);
  const auto& target = responder.config.publicKey()->bytes;
  const RemoteKeys keys = makeRemoteKeys(attacker, target, nothing);
  Flood flood;
  std::vector<CookieJar> jars(kFloodSources);
  for (size_t i = 0; i < kFloodSources; ++i) {
    flood.sources.push_back(*Endpoint::parse("10." + std::to_string(i >> 8) + "." +
                                             std::to_string(i & 255) + ".9:40000"));
    std::vector<uint8_t> message(hl::engine::kInitiationSize);
    HandshakeState state;
    createInitiation(state, attacker, keys, static_cast<uint32_t>(i + 1), tai64n(Nanos(i + 1)),
                     message.data());
    jars[i].setRemote(target);
    jars[i].stamp(message, Nanos(0));
    flood.messages.push_back(std::move(message));
  }
  // Under load (over 1000 a second) the responder answers each source with a cookie reply.
  for (int round = 0; cookies && round < 20; ++round) {
    size_t missing = 0;
    auto replies = responder.sentDuring([&] {
      for (size_t i = 0; i < kFloodSources; ++i) {
        responder.plane->receiveDatagram(flood.sources[i], flood.messages[i]);
      }
    });
    for (size_t i = 0; i < kFloodSources; ++i) {
      const auto reply = replies.find(flood.sources[i].text());
      const bool cookie =
          reply != replies.end() && jars[i].consumeReply(reply->second, hl::Nanos(0));
      if (cookie) {
        jars[i].stamp(flood.messages[i], Nanos(0));
      } else {
        ++missing;
      }
    }
    if (missing == 0) break;
  }
  return flood;
}

void BM_TransportUnderHandshakeFlood(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  hl::RealClock clock;
  Plane a(clock, "192.0.2.1:51820", "10.0.0.1", false);
  Plane b(clock, "192.0.2.2:51820", "10.0.0.2", mode == 2);
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    self->config.findOrAddPeer(*other->config.publicKey()).endpoint = other->endpoint;
    self->config.addAllowedIp(*other->config.publicKey(), hl::IpPrefix{other->tunnel, 32});
    self->plane->configure(self->config);
  }
  const Flood flood = makeFlood(b, mode != 0 && state.range(1) != 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // out of the load it made
  // The handshake: a's initiation, b's response, a's confirming keepalive.
  const std::string aText = a.endpoint.text(), bText = b.endpoint.text();
  const auto initiation =
      a.sentDuring([&] { a.plane->sendPacket(ipv4Packet(a.tunnel, b.tunnel, 40)); });
  const auto response =
      b.sentDuring([&] { b.plane->receiveDatagram(a.endpoint, initiation.at(bText)); });
  const auto keepalive =
      a.sentDuring([&] { a.plane->receiveDatagram(b.endpoint, response.at(aText)); });
  b.plane->receiveDatagram(a.endpoint, keepalive.at(bText));
  if (a.plane->counters(*b.config.publicKey())->lastHandshakeSec == 0) {
    state.SkipWithError("no session");
    return;
  }

  const auto packet = ipv4Packet(a.tunnel, b.tunnel, kPacketSize);
  size_t floodSent = 0;
  auto nextFlood = std::chrono::steady_clock::now();
  const uint64_t deliveredBefore = b.output.delivered.load();
  a.output.keepLast = true;
  for (auto _ : state) {
    if (mode != 0) {
      const auto now = std::chrono::steady_clock::now();
      while (nextFlood <= now) {
        const size_t i = floodSent % kFloodSources;
        b.plane->receiveDatagram(flood.sources[i], flood.messages[i]);
        ++floodSent;
        nextFlood += kFloodInterval;
      }
    }
    a.plane->sendPacket(packet);
    b.plane->receiveDatagram(a.endpoint, a.output.last);
  }
  a.output.keepLast = false;
  state.SetBytesProcessed(static_cast<int64_t>(b.output.delivered.load() - deliveredBefore));
  state.counters["flood_per_s"] =
      benchmark::Counter(static_cast<double>(floodSent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TransportUnderHandshakeFlood)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kNanosecond);

}  // namespace
