// The four message kinds on the wire: sizes, field offsets, and how a received datagram is told
// apart under the obfuscation values (prefix lengths and header values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/dataplane/crypto.h"
#include "engine/obfuscation.h"

namespace hl::engine::dataplane {

enum class MessageKind : uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };

inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kMinTransportSize = kTransportHeaderSize + kAeadTagSize;

namespace initiation {
inline constexpr size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116,
                        kMac2 = 132;
}
namespace response {
inline constexpr size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60,
                        kMac2 = 76;
}
namespace cookie_reply {
inline constexpr size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}
namespace transport {
inline constexpr size_t kReceiver = 4, kCounter = 8, kPayload = 16;
}

inline uint32_t loadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t loadLe64(const uint8_t* p) {
  return uint64_t{loadLe32(p)} | uint64_t{loadLe32(p + 4)} << 32;
}
inline void storeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void storeLe64(uint8_t* p, uint64_t v) {
  storeLe32(p, static_cast<uint32_t>(v));
  storeLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// A received datagram's kind and its message without the random prefix.
struct Classified {
  MessageKind kind;
  Bytes message;
};

// Handshake messages are recognised by their exact length and header; transport by its header
// and a length that can hold a header and a tag. Anything else (junk included) is nullopt.
std::optional<Classified> classify(Bytes datagram, const Obfuscation& values);

// The prefix length that goes before a message of `kind` (s1, s2 or none).
size_t prefixLength(MessageKind kind, const Obfuscation& values);

}  // namespace hl::engine::dataplane
