#include "engine/runtime/outgoing_batch.h"

#include <algorithm>

namespace hl::engine {

OutgoingBatch::OutgoingBatch() : storage_(kSpace) { datagrams_.reserve(kDatagrams); }

bool OutgoingBatch::add(const Endpoint& to, std::span<const uint8_t> bytes) {
  if (datagrams_.size() == kDatagrams || storage_.size() - used_ < bytes.size()) return false;
  const std::span<uint8_t> copy = std::span(storage_).subspan(used_, bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  used_ += bytes.size();
  datagrams_.push_back(UdpOutgoing{to.address, to.port, copy});
  return true;
}

void OutgoingBatch::clear() {
  datagrams_.clear();
  used_ = 0;
}

}  // namespace hl::engine
