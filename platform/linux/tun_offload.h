// TCP segmentation and coalescing for a TUN device that carries virtio-net headers. With the
// offloads on, the kernel hands the device TCP super-packets of up to 64 KiB whose checksums are
// left to us, and takes such packets back: the stacks at both ends then handle one packet where the
// wire carries dozens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace hl {

// The header before every packet on the device (struct virtio_net_hdr), little-endian as the device
// is told to keep it.
struct VirtioNetHeader {
  static constexpr size_t kSize = 10;
  static constexpr uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
  static constexpr uint8_t kGsoNone = 0;
  static constexpr uint8_t kGsoTcpV4 = 1;
  static constexpr uint8_t kGsoTcpV6 = 4;
  static constexpr uint8_t kGsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t headerLength = 0;  // link, network and transport headers
  uint16_t gsoSize = 0;       // the payload of each segment
  uint16_t checksumStart = 0;
  uint16_t checksumOffset = 0;

  static VirtioNetHeader read(std::span<const uint8_t, kSize> bytes);
  void write(std::span<uint8_t, kSize> bytes) const;
};

// Splits one read of the device (its virtio-net header first) into the IP packets the wire carries,
// each with its checksums complete.
class SegmentSplitter {
 public:
  // Takes a read, which must stay unchanged while its packets are taken; refuses a header or
  // packet the kernel would not have made.
  Error start(std::span<const uint8_t> read);
  // Copies the next packet into `out` and returns its size; 0 once every packet has been taken,
  // or when `out` cannot hold the next one (the rest is dropped).
  size_t next(std::span<uint8_t> out);

 private:
  size_t nextWhole(std::span<uint8_t> out);
  size_t nextSegment(std::span<uint8_t> out);
  uint16_t segmentPseudoSum(std::span<const uint8_t> segment, size_t length) const;

  std::span<const uint8_t> packet_;
  VirtioNetHeader header_;
  size_t headers_ = 0;                       // network and transport headers of a segmented packet
  std::optional<uint16_t> kernelPseudoSum_;  // where the headers alone do not give it
  size_t segments_ = 0;
  size_t taken_ = 0;
};

// Merges the consecutive segments of each TCP stream in a burst of packets into super-packets for
// the device. Only segments whose checksums verify are merged, and a merged packet splits back
// into exactly the segments it was made of.
class SegmentCoalescer {
 public:
  static constexpr size_t kMaxGroups = 64;

  // Adds a packet after those added before; false when the burst has no room left for it.
  bool add(std::span<const uint8_t> packet);
  // Hands each packet of the burst, virtio-net header first, to `write` in order, and empties it.
  void drain(const std::function<void(std::span<const uint8_t>)>& write);

 private:
  struct Group {
    std::vector<uint8_t> bytes;  // virtio-net header, then the packet
    bool merging = false;        // a TCP segment that others may join
    size_t ipHeader = 0;         // 0: a packet that is not a TCP segment that could merge
    size_t headers = 0;          // network and transport headers
    size_t segmentSize = 0;
    size_t segments = 0;
    uint32_t nextSequence = 0;
    uint16_t nextId = 0;  // IPv4
  };

  Group* joinable(std::span<const uint8_t> packet, size_t ipHeader, size_t headers);
  void startGroup(std::span<const uint8_t> packet, bool merging, size_t ipHeader, size_t headers);
  // Ends the latest group of the TCP stream of `packet`, whose ports are at `ports`.
  void closeStream(std::span<const uint8_t> packet, size_t ports);
  static void finish(Group& group);

  std::vector<Group> groups_;  // kept with their capacity between bursts
  size_t used_ = 0;
  size_t firstOpen_ = 0;  // groups before this one take no more segments
};

}  // namespace hl
