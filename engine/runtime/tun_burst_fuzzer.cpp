// A burst of packets as the TUN device's session hands them over (each taken out of the ring
// whole, of any size up to the ring's limit and any content), sent as the engine sends a burst:
// datagrams sealed in its outgoing batch's space and sent together when the batch fills or the
// burst ends. The far side must deliver nothing but packets of the burst (cut to their IP
// length), in order, and every one of them when the input asks for well-formed packets to the
// far side.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "engine/dataplane/test_link.h"
#include "engine/runtime/packet_batches.h"

namespace {

using namespace hl::engine;
using namespace hl::engine::dataplane;

constexpr size_t kLargestRingPacket = 0xFFFF;

// Records what it sends, as the test link's output does, but while gathering it keeps datagrams
// in an outgoing batch, written in its space, and sends them at the flush, as the engine does
// during a burst.
class BatchingOutput : public RecordingOutput {
 public:
  void sendDatagram(const Endpoint& to, Bytes datagram) override {
    if (gathering) {
      if (batch_.add(to, datagram)) return;
      flush();
      if (batch_.add(to, datagram)) return;
    }
    RecordingOutput::sendDatagram(to, datagram);
  }
  MutableBytes datagramSpace(size_t size) override {
    if (!gathering) return {};
    if (MutableBytes space = batch_.space(size); !space.empty()) return space;
    flush();
    return batch_.space(size);
  }
  void flush() {
    for (const hl::UdpOutgoing& datagram : batch_.datagrams()) {
      RecordingOutput::sendDatagram(Endpoint{datagram.to, datagram.port}, datagram.bytes);
    }
    batch_.clear();
  }

  bool gathering = false;

 private:
  OutgoingBatch batch_;
};

// Makes a packet an IPv4 packet from a to b of its own length, keeping the rest of its bytes.
void addressTo(std::vector<uint8_t>& packet, const hl::IpAddress& from, const hl::IpAddress& to) {
  packet[0] = 0x45;
  packet[2] = static_cast<uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<uint8_t>(packet.size());
  std::copy(from.bytes(), from.bytes() + 4, packet.begin() + 12);
  std::copy(to.bytes(), to.bytes() + 4, packet.begin() + 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool wellFormed = data[0] & 1;
  Bytes rest(data + 1, size - 1);
  hl::SimClock clock;
  BasicSide<BatchingOutput> a{clock, "192.0.2.1:51820", "10.0.0.1", {}};
  Side b{clock, "192.0.2.2:51820", "10.0.0.2", {}};
  joinSides(a, b);
  if (!handshake(a, b)) std::abort();  // the set-up itself must work
  b.output.delivered.clear();

  // Packets framed by a two-byte length, as many as the input holds.
  std::vector<std::vector<uint8_t>> burst;
  a.output.gathering = true;
  while (rest.size() >= 2) {
    const size_t wanted = std::min<size_t>(rest[0] | rest[1] << 8, kLargestRingPacket);
    const size_t length = std::min(wanted, rest.size() - 2);
    std::vector<uint8_t> packet(rest.begin() + 2,
                                rest.begin() + 2 + static_cast<ptrdiff_t>(length));
    rest = rest.subspan(2 + length);
    if (wellFormed) {
      packet.resize(std::clamp<size_t>(packet.size(), 20, 1420));
      addressTo(packet, a.tunnel, b.tunnel);
    }
    a.plane.sendPacket(packet);
    burst.push_back(std::move(packet));
  }
  a.output.flush();
  a.output.gathering = false;
  carry(a, b);

  // The far side cuts a packet to the length its IP header gives, and changes nothing else.
  auto deliveredAs = [](const std::vector<uint8_t>& delivered, const std::vector<uint8_t>& sent) {
    return delivered.size() <= sent.size() &&
           std::equal(delivered.begin(), delivered.end(), sent.begin());
  };
  size_t next = 0;
  for (const auto& delivered : b.output.delivered) {
    while (next < burst.size() && !deliveredAs(delivered, burst[next])) ++next;
    if (next == burst.size()) std::abort();
    ++next;
  }
  if (wellFormed && b.output.delivered.size() != burst.size()) std::abort();
  return 0;
}
