// Arbitrary reads for the splitter, and bursts of packets for the coalescer: raw bytes, or TCP
// segments whose fields the input picks. A coalesced burst must split back into the packets it was
// made of, with checksums that verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "platform/linux/tun_offload.h"
#include "platform/linux/tun_offload_test_packets.h"

namespace {

using hl::SegmentCoalescer;
using hl::SegmentSplitter;
using hl::VirtioNetHeader;
using hl::test::Bytes;

void check(bool condition) {
  if (!condition) std::abort();
}

class Input {
 public:
  explicit Input(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool empty() const { return bytes_.empty(); }
  uint8_t byte() {
    if (bytes_.empty()) return 0;
    const uint8_t b = bytes_[0];
    bytes_ = bytes_.subspan(1);
    return b;
  }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, bytes_.size());
    const auto taken = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return taken;
  }

 private:
  std::span<const uint8_t> bytes_;
};

// Whether the segments of an accepted super-packet can be held to valid checksums against the
// addresses of its IP header. Past IPv4 options or IPv6 extension headers the splitter takes the
// pseudo-header's sum from the checksum field, as the kernel leaves it there; a read whose field
// holds another sum (a route's last hop, or noise) makes segments that verify against that sum.
bool checksumsCheckable(const VirtioNetHeader& header, std::span<const uint8_t> packet) {
  const size_t transport = header.checksumStart;
  if (transport == ((packet[0] >> 4) == 4 ? 20u : 40u)) return true;
  const uint16_t field = hl::test::get16(packet, transport + 16);
  return field == hl::test::pseudoSum(packet, packet.size() - transport);
}

// The packets of a read; a segmented read's segments must carry valid checksums.
std::vector<Bytes> split(std::span<const uint8_t> read) {
  SegmentSplitter splitter;
  std::vector<Bytes> packets;
  if (splitter.start(read)) return packets;
  const auto header = VirtioNetHeader::read(read.first<VirtioNetHeader::kSize>());
  const bool segmented = (header.gsoType & ~VirtioNetHeader::kGsoEcn) != VirtioNetHeader::kGsoNone;
  const bool checkable =
      segmented && checksumsCheckable(header, read.subspan(VirtioNetHeader::kSize));
  Bytes out(0x10000);
  while (size_t size = splitter.next(out)) {
    const std::span<const uint8_t> packet = std::span(out).first(size);
    if (checkable) {
      const size_t transport = header.checksumStart;
      if ((packet[0] >> 4) == 4) check(hl::ones_sum(packet.first(transport)) == 0xFFFF);
      const uint16_t pseudo = hl::test::pseudoSum(packet, size - transport);
      check(hl::ones_sum(packet.subspan(transport), pseudo) == 0xFFFF);
    }
    packets.emplace_back(packet.begin(), packet.end());
  }
  return packets;
}

// A TCP segment whose fields the input picks, with valid checksums unless the input says not.
Bytes segmentFrom(Input& in, uint32_t& sequence, uint16_t& id) {
  const uint8_t shape = in.byte();
  hl::test::TcpPacket p;
  p.v4 = !(shape & 1);
  p.sourcePort = shape & 2 ? 1 : 2;
  p.options = (shape & 4) ? 12 : 0;
  p.flags = hl::test::kAck | ((shape & 8) ? hl::test::kPsh : 0) | ((shape & 16) ? in.byte() : 0);
  p.ttl = (shape & 32) ? 1 : 64;
  const uint8_t step = in.byte();
  sequence += step & 0x80 ? step : 0;  // a gap, sometimes
  id += step & 0x40 ? 1 : 0;
  p.sequence = sequence;
  p.id = id;
  p.payload.assign(in.byte() % 3 == 0 ? 1400 : in.byte() * 6, 0x5A);
  sequence += static_cast<uint32_t>(p.payload.size());
  ++id;
  Bytes packet = hl::test::build(p);
  if (shape & 64) packet[packet.size() - 1] ^= in.byte();
  return packet;
}

// What the splitter gives back for merged segments has fresh checksums; compare the rest.
bool sameButChecksums(Bytes a, Bytes b) {
  if (a.size() != b.size() || a.size() < 40) return false;
  for (Bytes* packet : {&a, &b}) {
    Bytes& p = *packet;
    const bool v4 = (p[0] >> 4) == 4;
    if (v4) p[10] = p[11] = 0;
    const size_t tcp = v4 ? 20 : 40;
    p[tcp + 16] = p[tcp + 17] = 0;
  }
  return a == b;
}

// The addresses and ports of a TCP packet whose ports can be read; empty for any other.
Bytes streamKey(const Bytes& p) {
  if (p.size() >= 24 && (p[0] >> 4) == 4 && p[9] == 6 && (p[6] & 0x3F) == 0 && p[7] == 0) {
    const size_t ports = (p[0] & 0xFu) * 4;
    if (ports < 20 || p.size() < ports + 4) return {};
    Bytes key(p.begin() + 12, p.begin() + 20);
    key.insert(key.end(), p.begin() + static_cast<ptrdiff_t>(ports),
               p.begin() + static_cast<ptrdiff_t>(ports + 4));
    return key;
  }
  if (p.size() >= 44 && (p[0] >> 4) == 6 && p[6] == 6) return Bytes(p.begin() + 8, p.begin() + 44);
  return {};
}

// Every packet of the burst comes back once, and each TCP stream in its order: one that was not
// merged exactly as it went in; a merged one only if it verified, with valid checksums again.
void coalesceAndCompare(const std::vector<Bytes>& burst) {
  SegmentCoalescer coalescer;
  std::vector<Bytes> back;
  std::vector<bool> merged;
  const auto collect = [&](std::span<const uint8_t> write) {
    const auto header = VirtioNetHeader::read(write.first<VirtioNetHeader::kSize>());
    for (Bytes& packet : split(write)) {
      back.push_back(std::move(packet));
      merged.push_back(header.gsoType != VirtioNetHeader::kGsoNone);
    }
  };
  for (const Bytes& packet : burst) {
    if (!coalescer.add(packet)) {
      coalescer.drain(collect);
      check(coalescer.add(packet));
    }
  }
  coalescer.drain(collect);
  std::vector<Bytes> expected;  // an empty packet is written as it is, but splits into nothing
  for (const Bytes& packet : burst) {
    if (!packet.empty()) expected.push_back(packet);
  }
  check(back.size() == expected.size());
  std::vector<bool> matched(expected.size());
  std::map<Bytes, size_t> lastOfStream;
  for (size_t i = 0; i < back.size(); ++i) {
    size_t j = 0;
    while (j < expected.size() &&
           (matched[j] ||
            !(merged[i] ? sameButChecksums(back[i], expected[j]) : back[i] == expected[j]))) {
      ++j;
    }
    check(j < expected.size());
    matched[j] = true;
    if (merged[i]) {
      check(hl::test::checksumsVerify(expected[j]) && hl::test::checksumsVerify(back[i]));
    }
    if (const Bytes key = streamKey(expected[j]); !key.empty()) {
      const auto last = lastOfStream.find(key);
      check(last == lastOfStream.end() || last->second < j);
      lastOfStream[key] = j;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in({data, size});
  const uint8_t mode = in.byte() % 3;
  if (mode == 0) {
    const auto rest = in.take(size);
    (void)split(rest);
    return 0;
  }
  std::vector<Bytes> burst;
  uint32_t sequence = 0;
  uint16_t id = 0;
  while (!in.empty() && burst.size() < 200) {
    if (mode == 1) {
      const size_t length = in.byte() | size_t{in.byte()} << 8;
      const auto bytes = in.take(length);
      burst.emplace_back(bytes.begin(), bytes.end());
    } else {
      burst.push_back(segmentFrom(in, sequence, id));
    }
  }
  coalesceAndCompare(burst);
  return 0;
}
