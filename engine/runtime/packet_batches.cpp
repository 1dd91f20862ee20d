#include "engine/runtime/packet_batches.h"

#include <algorithm>

namespace hl::engine {
namespace {

constexpr size_t kSpacePerPacket = 2048;  // a full-sized packet with its transport overhead

}  // namespace

std::optional<std::span<const uint8_t>> ByteArena::copy(std::span<const uint8_t> bytes) {
  if (storage_.size() - used_ < bytes.size()) return std::nullopt;
  const std::span<uint8_t> copy = std::span(storage_).subspan(used_, bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  used_ += bytes.size();
  return copy;
}

OutgoingBatch::OutgoingBatch() : bytes_(kDatagrams * kSpacePerPacket) {
  datagrams_.reserve(kDatagrams);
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

DeliveryBatch::DeliveryBatch() : bytes_(kPackets * kSpacePerPacket) {
  packets_.reserve(kPackets);
}

bool DeliveryBatch::add(std::span<const uint8_t> packet) {
  if (packets_.size() == kPackets) return false;
  const auto copy = bytes_.copy(packet);
  if (!copy) return false;
  packets_.push_back(*copy);
  return true;
}

void DeliveryBatch::clear() {
  packets_.clear();
  bytes_.clear();
}

}  // namespace hl::engine
