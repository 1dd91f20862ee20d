// The transport AEAD alone, transport encryption and decryption of 1420-byte packets through the
// data plane, and whole handshakes, per core.
#include <benchmark/benchmark.h>

#include <array>

#include "engine/dataplane/noise.h"
#include "engine/dataplane/test_link.h"
#include "engine/dataplane/wire.h"

namespace {

using namespace hl::engine::dataplane;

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
  for (auto _ : state) {
    pair.a.plane.sendPacket(packet);
    pair.a.output.sent.clear();
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_TransportEncrypt);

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

}  // namespace
