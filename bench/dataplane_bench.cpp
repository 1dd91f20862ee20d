// The transport AEAD alone, transport encryption and decryption of 1420-byte packets through the
// data plane, one packet at a time and in batches, whole handshakes, and the allowed-IP look-up.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/dataplane/noise.h"
#include "engine/dataplane/prefix_table.h"
#include "engine/dataplane/test_link.h"
#include "engine/dataplane/wire.h"

// Every allocation of the program is counted while `counting` is set, so that a benchmark can
// report how many its packets make.
namespace {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC takes any operator delete that frees to be a mismatch with operator new, even this pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace hl::engine::dataplane;

// Counts the allocations made between its start and stop.
class AllocationCount {
 public:
  void start() {
    allocations.store(0);
    counting.store(true);
  }
  void stop() {
    counting.store(false);
    total_ += allocations.load();
  }
  // Reported as allocations per packet, over `packets`.
  void report(benchmark::State& state, uint64_t packets) const {
    state.counters["allocs_per_packet"] =
        packets == 0 ? 0.0 : static_cast<double>(total_) / static_cast<double>(packets);
  }

 private:
  uint64_t total_ = 0;
};

constexpr size_t kPacketSize = 1420;

struct Pair {
  Pair() {
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      self->config.findOrAddPeer(other->publicKey()).endpoint = other->endpoint;
      self->config.addAllowedIp(other->publicKey(), hl::IpPrefix{other->tunnel, 32});
      self->plane.configure(self->config);
    }
    a.plane.sendPacket(ipv4Packet(a.tunnel, b.tunnel, 40));
    for (int i = 0; i < 3; ++i) {
      for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        for (const Datagram& d : std::exchange(from->output.sent, {})) {
          to->plane.receiveDatagram(from->endpoint, d.bytes);
        }
      }
    }
  }
  hl::SimClock clock;
  Side a{clock, "192.0.2.1:51820", "10.0.0.1", {}};
  Side b{clock, "192.0.2.2:51820", "10.0.0.2", {}};
};

// The AEAD alone on one packet's worth of bytes, in place, as the transport path uses it.
void BM_AeadSeal(benchmark::State& state) {
  Secret key;
  randomBytes({key.data(), key.size()});
  std::vector<uint8_t> buffer(kPacketSize + kAeadTagSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    aeadSeal(key, counter++, Bytes(buffer).first(kPacketSize), {}, buffer.data());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_AeadSeal);

void BM_AeadOpen(benchmark::State& state) {
  Secret key;
  randomBytes({key.data(), key.size()});
  std::vector<uint8_t> sealed(kPacketSize + kAeadTagSize, 0x5a);
  aeadSeal(key, 7, Bytes(sealed).first(kPacketSize), {}, sealed.data());
  std::vector<uint8_t> plain(kPacketSize);
  for (auto _ : state) {
    if (!aeadOpen(key, 7, sealed, {}, plain.data())) state.SkipWithError("open");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_AeadOpen);

void BM_TransportEncrypt(benchmark::State& state) {
  Pair pair;
  const auto packet = ipv4Packet(pair.a.tunnel, pair.b.tunnel, kPacketSize);
  pair.a.output.recording = false;
  AllocationCount count;
  count.start();
  for (auto _ : state) pair.a.plane.sendPacket(packet);
  count.stop();
  count.report(state, state.iterations());
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_TransportEncrypt);

// Gives a batch's transport messages space of its own, where the data plane seals them, as the
// engine does with a burst read from its device.
class BatchOutput : public DataPlaneOutput {
 public:
  static constexpr size_t kBatch = 64;

  BatchOutput() : space_(kBatch * 2048) {}
  // Transport messages come sealed in the space given; the handshake's are kept.
  void sendDatagram(const hl::engine::Endpoint&, Bytes datagram) override {
    if (datagram.data() == space_.data() + used_) {
      used_ += datagram.size();
    } else {
      sent.emplace_back(datagram.begin(), datagram.end());
    }
  }
  void deliverPacket(Bytes) override {}
  MutableBytes datagramSpace(size_t size) override {
    if (used_ + size > space_.size()) return {};
    return MutableBytes(space_).subspan(used_, size);
  }
  // The batch has left: its space serves the next.
  void sendBatch() { used_ = 0; }

 private:
  std::vector<uint8_t> space_;
  size_t used_ = 0;

 public:
  std::vector<std::vector<uint8_t>> sent;
};

// Bursts of 64 packets from the device, each sealed where the batch keeps it.
void BM_TransportSendBatch(benchmark::State& state) {
  Pair pair;
  BatchOutput output;
  DataPlane sender(pair.clock, output);
  sender.configure(pair.a.config);
  const auto packet = ipv4Packet(pair.a.tunnel, pair.b.tunnel, kPacketSize);
  // The new data plane has a's keys and no session yet: one handshake with b first, later than
  // the last one b took from a's key.
  pair.clock.advance(std::chrono::seconds(1));
  sender.sendPacket(packet);
  for (const auto& initiation : std::exchange(output.sent, {})) {
    pair.b.plane.receiveDatagram(pair.a.endpoint, initiation);
  }
  for (const Datagram& response : std::exchange(pair.b.output.sent, {})) {
    sender.receiveDatagram(pair.b.endpoint, response.bytes);
  }
  output.sendBatch();  // the packet that waited for the session
  AllocationCount count;
  uint64_t packets = 0;
  count.start();
  for (auto _ : state) {
    for (size_t i = 0; i < BatchOutput::kBatch; ++i) sender.sendPacket(packet);
    output.sendBatch();
    packets += BatchOutput::kBatch;
  }
  count.stop();
  count.report(state, packets);
  state.SetBytesProcessed(static_cast<int64_t>(packets * kPacketSize));
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_TransportSendBatch);

// Batches of 64 datagrams as a receiver task hands them over, opened in place. Each batch's
// buffers are refilled with sealed datagrams (a copy, timed with the rest).
void BM_TransportReceiveBatch(benchmark::State& state) {
  constexpr size_t kBatch = 64;
  Pair pair;
  const auto packet = ipv4Packet(pair.a.tunnel, pair.b.tunnel, kPacketSize);
  std::vector<std::vector<uint8_t>> sealed;
  std::vector<std::vector<uint8_t>> buffers(kBatch);
  for (auto& buffer : buffers) buffer.reserve(2048);  // a receiver's buffers exist beforehand
  std::vector<ReceivedDatagram> batch(kBatch);
  pair.b.output.recording = false;
  const size_t deliveredBefore = pair.b.output.deliveredCount;
  AllocationCount count;
  uint64_t packets = 0;
  for (auto _ : state) {
    if (sealed.size() < kBatch) {
      state.PauseTiming();
      for (int i = 0; i < 2048; ++i) pair.a.plane.sendPacket(packet);
      for (Datagram& d : pair.a.output.sent) sealed.push_back(std::move(d.bytes));
      pair.a.output.sent.clear();
      state.ResumeTiming();
    }
    // Counters arrive in falling batches: all inside the window (2048 < ReplayWindow::kSize).
    count.start();
    for (size_t i = 0; i < kBatch; ++i) {
      const std::vector<uint8_t>& next = sealed[sealed.size() - kBatch + i];
      buffers[i].assign(next.begin(), next.end());
      batch[i] = ReceivedDatagram{pair.a.endpoint, buffers[i]};
    }
    pair.b.plane.receiveDatagrams(batch);
    count.stop();
    sealed.resize(sealed.size() - kBatch);
    packets += kBatch;
  }
  if (pair.b.output.deliveredCount - deliveredBefore != packets) {
    state.SkipWithError("packets were dropped");
  }
  count.report(state, packets);
  state.SetBytesProcessed(static_cast<int64_t>(packets * kPacketSize));
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_TransportReceiveBatch);

void BM_TransportDecrypt(benchmark::State& state) {
  Pair pair;
  const auto packet = ipv4Packet(pair.a.tunnel, pair.b.tunnel, kPacketSize);
  std::vector<std::vector<uint8_t>> batch;
  for (auto _ : state) {
    if (batch.empty()) {
      state.PauseTiming();
      for (int i = 0; i < 4096; ++i) pair.a.plane.sendPacket(packet);
      for (Datagram& d : pair.a.output.sent) batch.push_back(std::move(d.bytes));
      pair.a.output.sent.clear();
      pair.b.output.delivered.clear();
      state.ResumeTiming();
    }
    pair.b.plane.receiveDatagram(pair.a.endpoint, batch.back());
    batch.pop_back();  // counters arrive in falling order: all inside the window
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_TransportDecrypt);

void BM_Handshake(benchmark::State& state) {
  Secret ka, kb, psk;
  randomBytes({ka.data(), 32});
  randomBytes({kb.data(), 32});
  const LocalIdentity initiator = makeLocalIdentity(ka), responder = makeLocalIdentity(kb);
  const RemoteKeys toResponder = makeRemoteKeys(initiator, responder.publicKey, psk);
  const RemoteKeys toInitiator = makeRemoteKeys(responder, initiator.publicKey, psk);
  std::array<uint8_t, hl::engine::kInitiationSize> init{};
  std::array<uint8_t, hl::engine::kResponseSize> resp{};
  for (auto _ : state) {
    HandshakeState sent;
    createInitiation(sent, initiator, toResponder, 1, tai64n(hl::Nanos(1)), init.data());
    auto received = openInitiation(responder, init);
    if (!received || !finishInitiation(*received, toInitiator, init)) state.SkipWithError("open");
    (void)createResponse(received->state, toInitiator, 2, resp.data());
    if (!consumeResponse(sent, initiator, toResponder, resp)) state.SkipWithError("response");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake);

// The look-up of a peer's address among `state.range(1)` peers that each own one address of
// the family (`state.range(0)` bytes: a /32 or a /128), as a server's table holds them.
void BM_PrefixLookup(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const auto peers = static_cast<uint32_t>(state.range(1));
  PrefixTable table;
  std::vector<hl::IpAddress> addresses;
  for (uint32_t peer = 0; peer < peers; ++peer) {
    std::array<uint8_t, 16> bytes{0xfd};
    bytes[size - 2] = static_cast<uint8_t>(peer >> 8);
    bytes[size - 1] = static_cast<uint8_t>(peer);
    const hl::IpAddress address =
        size == 4 ? hl::IpAddress::v4({10, 0, bytes[2], bytes[3]}) : hl::IpAddress::v6(bytes);
    table.insert(hl::IpPrefix{address, static_cast<uint8_t>(size * 8)}, peer);
    addresses.push_back(address);
  }
  size_t next = 0;
  for (auto _ : state) {
    const hl::IpAddress& address = addresses[next];
    benchmark::DoNotOptimize(table.lookup(address.bytes(), size));
    next = next + 1 == addresses.size() ? 0 : next + 1;
  }
}
BENCHMARK(BM_PrefixLookup)->Args({4, 1})->Args({16, 1})->Args({4, 1000})->Args({16, 1000});

}  // namespace
