// Datagrams gathered on one thread so that they leave together: their bytes are copied into
// storage reserved once, so gathering allocates nothing.
#pragma once

#include <span>
#include <vector>

#include "engine/endpoint.h"
#include "platform/udp.h"

namespace hl::engine {

class OutgoingBatch {
 public:
  static constexpr size_t kDatagrams = 64;
  static constexpr size_t kSpace = kDatagrams * 2048;

  OutgoingBatch();
  // Copies the datagram in; false when there is no room for it.
  bool add(const Endpoint& to, std::span<const uint8_t> bytes);
  std::span<const UdpOutgoing> datagrams() const { return datagrams_; }
  bool empty() const { return datagrams_.empty(); }
  void clear();

 private:
  std::vector<uint8_t> storage_;
  size_t used_ = 0;
  std::vector<UdpOutgoing> datagrams_;
};

}  // namespace hl::engine
