#include "engine/runtime/packet_batches.h"

#include <algorithm>

namespace hl::engine {
namespace {

constexpr size_t kSpacePerPacket = 2048;  // a full-sized packet with its transport overhead

}  // namespace

std::span<uint8_t> ByteArena::space(size_t size) {
  // used_ never exceeds the storage, so the subtraction cannot wrap, whereas adding a huge size to
  // used_ could.
  if (storage_.size() - used_ < size) return {};
  return std::span(storage_).subspan(used_, size);
}

std::optional<std::span<const uint8_t>> ByteArena::copy(std::span<const uint8_t> bytes) {
  const std::span<uint8_t> copy = space(bytes.size());
  if (copy.size() < bytes.size()) return std::nullopt;
  // Bytes already at the next free place need no copy, only the step forward below.
  if (copy.data() != bytes.data()) std::copy(bytes.begin(), bytes.end(), copy.begin());
  used_ += bytes.size();
  return copy;
}

OutgoingBatch::OutgoingBatch() : bytes_(kDatagrams * kSpacePerPacket) {
  datagrams_.reserve(kDatagrams);
}

std::span<uint8_t> OutgoingBatch::space(size_t size) {
  if (datagrams_.size() == kDatagrams) return {};
  return bytes_.space(size);
}

bool OutgoingBatch::add(const Endpoint& to, std::span<const uint8_t> bytes) {
  if (datagrams_.size() == kDatagrams) return false;
  const auto copy = bytes_.copy(bytes);
  if (!copy) return false;
  datagrams_.push_back(UdpOutgoing{to.address, to.port, *copy});
  return true;
}

void OutgoingBatch::clear() {
  datagrams_.clear();
  bytes_.clear();
}

bool DeliveryBatch::add(std::span<const uint8_t> packet) {
  if (packets_.size() == kPackets) return false;
  packets_.push_back(packet);
  return true;
}

void appendSegments(const UdpDatagram& received, std::vector<dataplane::ReceivedDatagram>& out) {
  const Endpoint from{received.from, received.fromPort};
  const std::span<uint8_t> bytes = received.buffer.first(received.size);
  const size_t step = received.segmentSize;
  // This also keeps an empty datagram, which the loop below would skip.
  if (step == 0 || step >= bytes.size()) {
    out.push_back({from, bytes});
    return;
  }
  for (size_t offset = 0; offset < bytes.size(); offset += step) {
    // 2500 bytes in steps of 1000 give parts at 0, 1000 and 2000, the last one min(1000, 500) =
    // 500 long.
    out.push_back({from, bytes.subspan(offset, std::min(step, bytes.size() - offset))});
  }
}

}  // namespace hl::engine
