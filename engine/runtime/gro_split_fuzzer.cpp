// One coalesced receive (UDP GRO: datagrams back to back, cut at the segment size the kernel
// reports) split into datagrams and handed to the data plane as the receive path does. The
// segment size and the buffer are the input's: either arbitrary bytes, or transport messages that
// a peer sealed from the input's packets, so that a split at the right size must deliver each of
// them and a split at any other size must deliver none that differs.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/dataplane/test_link.h"
#include "engine/runtime/packet_batches.h"

namespace {

using hl::UdpDatagram;
using namespace hl::engine;
using namespace hl::engine::dataplane;

// The split must cover the buffer exactly, in order, in pieces of the segment size but the last.
void checkSplit(const UdpDatagram& received, const std::vector<ReceivedDatagram>& pieces) {
  const size_t step = received.segmentSize == 0 ? received.size : received.segmentSize;
  size_t offset = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    if (pieces[i].bytes.data() != received.buffer.data() + offset) std::abort();
    if (!last && pieces[i].bytes.size() != step) std::abort();
    if (last &&
        (pieces[i].bytes.size() > step || pieces[i].bytes.empty() != (received.size == 0))) {
      std::abort();
    }
    offset += pieces[i].bytes.size();
  }
  if (offset != received.size || pieces.empty()) std::abort();
}

// Transport messages from a to b, one per packet of the input (framed by a one-byte length, the
// packets all of one size as the kernel coalesces only those), back to back.
std::vector<uint8_t> sealedRun(Side& a, Side& b, Bytes input,
                               std::vector<std::vector<uint8_t>>& packets) {
  if (input.empty()) return {};
  const size_t size = 20 + input[0];
  input = input.subspan(1);
  std::vector<uint8_t> run;
  for (uint8_t fill = 0; !input.empty() && packets.size() < 64; ++fill) {
    std::vector<uint8_t> packet = ipv4Packet(a.tunnel, b.tunnel, size, fill);
    const size_t taken = std::min(input.size(), size - 20);
    std::memcpy(packet.data() + 20, input.data(), taken);
    input = input.subspan(taken);
    a.plane.sendPacket(packet);
    packets.push_back(std::move(packet));
  }
  for (const Datagram& d : std::exchange(a.output.sent, {})) {
    run.insert(run.end(), d.bytes.begin(), d.bytes.end());
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t segmentSize = data[0] | static_cast<size_t>(data[1]) << 8;
  const bool sealed = data[2] & 1;
  const Bytes rest(data + 3, size - 3);
  hl::SimClock clock;
  Side a{clock, "192.0.2.1:51820", "10.0.0.1", {}};
  Side b{clock, "192.0.2.2:51820", "10.0.0.2", {}};
  joinSides(a, b);
  if (!handshake(a, b)) std::abort();  // the set-up itself must work
  b.output.delivered.clear();

  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> bytes =
      sealed ? sealedRun(a, b, rest, packets) : std::vector<uint8_t>(rest.begin(), rest.end());
  const size_t datagramSize = packets.empty() ? 0 : 32 + ((packets[0].size() + 15) & ~size_t{15});
  UdpDatagram received;
  received.buffer = bytes;
  received.size = bytes.size();
  received.segmentSize = segmentSize;
  received.fromPort = a.endpoint.port;
  received.from = a.endpoint.address;
  std::vector<ReceivedDatagram> pieces;
  appendSegments(received, pieces);
  checkSplit(received, pieces);
  b.plane.receiveDatagrams(pieces);

  // Whatever was delivered is one of the packets sent, in order; at the true size, all of them.
  size_t next = 0;
  for (const auto& delivered : b.output.delivered) {
    while (next < packets.size() && packets[next] != delivered) ++next;
    if (next == packets.size()) std::abort();
    ++next;
  }
  const bool whole = segmentSize == 0 || segmentSize >= bytes.size();
  const bool trueSplit = segmentSize == datagramSize || (packets.size() == 1 && whole);
  if (sealed && trueSplit && b.output.delivered.size() != packets.size()) std::abort();
  return 0;
}
