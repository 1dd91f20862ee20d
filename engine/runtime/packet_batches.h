// Packets and datagrams gathered on one thread so that they are handed on together, in space
// reserved once, so that gathering allocates nothing.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "engine/dataplane/dataplane.h"
#include "engine/endpoint.h"
#include "platform/udp.h"

namespace hl::engine {

// Copies of byte strings, kept until cleared.
class ByteArena {
 public:
  explicit ByteArena(size_t space) : storage_(space) {}
  // Where the next copy of up to `size` bytes goes; empty when there is no room for it.
  std::span<uint8_t> space(size_t size);
  // The copy; nullopt when there is no room for it. Bytes already written at space() are taken
  // where they are.
  std::optional<std::span<const uint8_t>> copy(std::span<const uint8_t> bytes);
  void clear() { used_ = 0; }

 private:
  std::vector<uint8_t> storage_;
  size_t used_ = 0;
};

// Datagrams to send together.
class OutgoingBatch {
 public:
  static constexpr size_t kDatagrams = 128;

  OutgoingBatch();
  // Room for the next datagram, to write it in place before add(); empty when the batch is full.
  std::span<uint8_t> space(size_t size);
  // Copies the datagram in (unless it was written at space()); false when there is no room.
  bool add(const Endpoint& to, std::span<const uint8_t> bytes);
  std::span<const UdpOutgoing> datagrams() const { return datagrams_; }
  bool empty() const { return datagrams_.empty(); }
  void clear();

 private:
  ByteArena bytes_;
  std::vector<UdpOutgoing> datagrams_;
};

// Packets to hand to the TUN device. The packets are not copied: their bytes must stay as they are
// until the batch is cleared.
class DeliveryBatch {
 public:
  static constexpr size_t kPackets = 128;

  DeliveryBatch() { packets_.reserve(kPackets); }
  // False when the batch is full.
  bool add(std::span<const uint8_t> packet);
  std::span<const std::span<const uint8_t>> packets() const { return packets_; }
  bool empty() const { return packets_.empty(); }
  void clear() { packets_.clear(); }

 private:
  std::vector<std::span<const uint8_t>> packets_;
};

// Appends the datagrams a receive gave, each a part of its buffer: one, or the several that one
// receive of coalesced datagrams (UDP GRO) holds back to back.
void appendSegments(const UdpDatagram& received, std::vector<dataplane::ReceivedDatagram>& out);

}  // namespace hl::engine
