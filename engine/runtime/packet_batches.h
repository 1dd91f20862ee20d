// Packets and datagrams gathered on one thread so that they are handed on together: their bytes
// are copied into space reserved once, so gathering allocates nothing.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "engine/endpoint.h"
#include "platform/udp.h"

namespace hl::engine {

// Copies of byte strings, kept until cleared.
class ByteArena {
 public:
  explicit ByteArena(size_t space) : storage_(space) {}
  // The copy; nullopt when there is no room left for it.
  std::optional<std::span<const uint8_t>> copy(std::span<const uint8_t> bytes);
  void clear() { used_ = 0; }

 private:
  std::vector<uint8_t> storage_;
  size_t used_ = 0;
};

// Datagrams to send.
class OutgoingBatch {
 public:
  static constexpr size_t kDatagrams = 64;

  OutgoingBatch();
  // Copies the datagram in; false when there is no room for it.
  bool add(const Endpoint& to, std::span<const uint8_t> bytes);
  std::span<const UdpOutgoing> datagrams() const { return datagrams_; }
  bool empty() const { return datagrams_.empty(); }
  void clear();

 private:
  ByteArena bytes_;
  std::vector<UdpOutgoing> datagrams_;
};

// Packets to hand to the TUN device.
class DeliveryBatch {
 public:
  static constexpr size_t kPackets = 64;

  DeliveryBatch();
  // Copies the packet in; false when there is no room for it.
  bool add(std::span<const uint8_t> packet);
  std::span<const std::span<const uint8_t>> packets() const { return packets_; }
  bool empty() const { return packets_.empty(); }
  void clear();

 private:
  ByteArena bytes_;
  std::vector<std::span<const uint8_t>> packets_;
};

}  // namespace hl::engine
