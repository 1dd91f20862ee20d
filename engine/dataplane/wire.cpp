/*
 * Tells datagrams apart by length and by the little-endian header behind the kind's prefix, and
 * returns a view into the datagram that starts at that header.
 */
#include "engine/dataplane/wire.h"

namespace hl::engine::dataplane {
namespace {

// The size test comes first, so a datagram too short for the header is a mismatch and is not read
// past its end.
bool headerAt(Bytes datagram, size_t offset, uint32_t header) {
  return datagram.size() >= offset + 4 && loadLe32(datagram.data() + offset) == header;
}

}  // namespace

size_t prefixLength(MessageKind kind, const Obfuscation& values) {
  switch (kind) {
    case MessageKind::kInitiation: return values.s1;
    case MessageKind::kResponse: return values.s2;
    default: return 0;
  }
}

std::optional<Classified> classify(Bytes datagram, const Obfuscation& values) {
  const size_t size = datagram.size();
  if (size == values.s1 + kInitiationSize &&
      headerAt(datagram, values.s1, effectiveHeader(values, 1))) {
    return Classified{MessageKind::kInitiation, datagram.subspan(values.s1)};
  }
  if (size == values.s2 + kResponseSize &&
      headerAt(datagram, values.s2, effectiveHeader(values, 2))) {
    return Classified{MessageKind::kResponse, datagram.subspan(values.s2)};
  }
  if (size == kCookieReplySize && headerAt(datagram, 0, effectiveHeader(values, 3))) {
    return Classified{MessageKind::kCookieReply, datagram};
  }
  // Tried last: a handshake's random prefix could by chance begin with the transport header. The
  // length is a minimum, 16 + 16 = 32, because payloads vary.
  if (size >= kMinTransportSize && headerAt(datagram, 0, effectiveHeader(values, 4))) {
    return Classified{MessageKind::kTransport, datagram};
  }
  return std::nullopt;
}

}  // namespace hl::engine::dataplane
