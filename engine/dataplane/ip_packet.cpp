/*
 * Checks that a packet's fixed header and the length it states fit in the buffer, then returns
 * pointers into that buffer, so a view is valid only as long as the packet bytes are.
 */
#include "engine/dataplane/ip_packet.h"

namespace hl::engine::dataplane {
namespace {

constexpr size_t kV4HeaderSize = 20;
constexpr size_t kV6HeaderSize = 40;

size_t loadBe16(const uint8_t* p) { return size_t{p[0]} << 8 | p[1]; }

}  // namespace

std::optional<IpView> parseIp(Bytes packet) {
  if (packet.empty()) return std::nullopt;
  const uint8_t* p = packet.data();
  switch (p[0] >> 4) {
    case 4: {
      if (packet.size() < kV4HeaderSize) return std::nullopt;
      const size_t length = loadBe16(p + 2);
      if (length < kV4HeaderSize || length > packet.size()) return std::nullopt;
      return IpView{p + 12, p + 16, 4, length};
    }
    case 6: {
      if (packet.size() < kV6HeaderSize) return std::nullopt;
      // The IPv6 length field leaves out the 40-byte header: a field of 20 gives 60.
      const size_t length = kV6HeaderSize + loadBe16(p + 4);
      if (length > packet.size()) return std::nullopt;
      return IpView{p + 8, p + 24, 16, length};
    }
    default: return std::nullopt;
  }
}

}  // namespace hl::engine::dataplane
