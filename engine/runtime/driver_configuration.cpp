/*
 * Turns a binary configuration in the WireGuardNT layout into "key=value" text. The work is done
 * in two walks: recordsFit first proves that the interface record, the peers and their allowed IPs
 * fill the buffer exactly, and the second walk then relies on that to advance a bare pointer
 * without further size checks. Flags decide which optional lines appear. A peer without a public
 * key, or an address that cannot be read, fails the whole conversion, and no partial text is
 * returned.
 */
#include "engine/runtime/driver_configuration.h"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "engine/endpoint.h"
#include "engine/key.h"
#include "platform/wireguardnt_layout.h"

namespace hl::engine {
namespace {

using namespace wireguardnt;

// Upper bounds of each record's text, for reserving the secret text once.
constexpr size_t kInterfaceTextMax = 128;
// The two key lines take 76 and 79 bytes and the keepalive line at most 36, which leaves 193 for
// the endpoint.
constexpr size_t kPeerTextMax = 384;
// "allowed_ip=" takes 11 bytes, eight full IPv6 groups 39, "/128" 4 and the line feed 1: 55 in
// all.
constexpr size_t kAllowedIpTextMax = 64;

// Reads byte by byte, so neither the alignment of the record nor the host's byte order matters:
// 0x39 0x05 gives 0x0539, or 1337. The width may be at most 8, the size of the result.
uint64_t little(const uint8_t* at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{at[i]} << (8 * i);
  return value;
}

void keyLine(SecretText& text, std::string_view name, const uint8_t* key) {
  KeyHexText hex;
  keyHex(key, hex);
  text.append(name);
  text.append("=");
  text.append(std::string_view(hex.data(), kKeyHexSize));
  text.append("\n");
  // The stack copy of the digits is wiped because this also formats private and preshared keys.
  sodium_memzero(hex.data(), hex.size());
}

void numberLine(SecretText& text, std::string_view name, uint64_t value) {
  text.append(name);
  text.append("=");
  text.append(std::to_string(value));
  text.append("\n");
}

std::optional<Endpoint> endpointAt(const uint8_t* at) {
  const uint16_t family = static_cast<uint16_t>(little(at + sockaddr_field::kFamily, 2));
  // The port is in network order, high byte first, unlike the family above: 0xCA 0x6C is 51820.
  const uint16_t port = static_cast<uint16_t>(at[sockaddr_field::kPort] << 8 | at[sockaddr_field::kPort + 1]);
  if (family == kAfInet) {
    std::array<uint8_t, 4> bytes;
    std::copy_n(at + sockaddr_field::kV4Address, 4, bytes.begin());
    return Endpoint{IpAddress::v4(bytes), port};
  }
  if (family == kAfInet6) {
    std::array<uint8_t, 16> bytes;
    std::copy_n(at + sockaddr_field::kV6Address, 16, bytes.begin());
    const auto scope = static_cast<uint32_t>(little(at + sockaddr_field::kScopeId, 4));
    // Scope 0 means no zone; any other index becomes a decimal zone, such as 7 in "fe80::1%7".
    return Endpoint{IpAddress::v6(bytes, scope ? std::to_string(scope) : ""), port};
  }
  return std::nullopt;
}

std::optional<IpPrefix> prefixAt(const uint8_t* at) {
  const uint16_t family = static_cast<uint16_t>(little(at + allowed_ip_field::kAddressFamily, 2));
  const uint8_t bits = at[allowed_ip_field::kCidr];
  // The length limit depends on the family: 33 bits is refused here but valid for IPv6.
  if (family == kAfInet && bits <= 32) {
    std::array<uint8_t, 4> bytes;
    std::copy_n(at + allowed_ip_field::kAddress, 4, bytes.begin());
    return IpPrefix{IpAddress::v4(bytes), bits};
  }
  if (family == kAfInet6 && bits <= 128) {
    std::array<uint8_t, 16> bytes;
    std::copy_n(at + allowed_ip_field::kAddress, 16, bytes.begin());
    return IpPrefix{IpAddress::v6(bytes), bits};
  }
  return std::nullopt;
}

// Walks the records: true when their counts describe exactly the buffer.
bool recordsFit(std::span<const uint8_t> buffer, size_t& peers, size_t& allowedIps) {
  if (buffer.size() < kInterfaceSize) return false;
  peers = little(buffer.data() + interface_field::kPeersCount, 4);
  allowedIps = 0;
  size_t offset = kInterfaceSize;
  for (size_t i = 0; i < peers; ++i) {
    // The subtraction cannot wrap, since offset has never been moved past the end of the buffer.
    if (buffer.size() - offset < kPeerSize) return false;
    const size_t count = little(buffer.data() + offset + peer_field::kAllowedIpsCount, 4);
    offset += kPeerSize;
    // Dividing the space left avoids multiplying an unchecked 32-bit count, which could overflow
    // where size_t is 32 bits.
    if (count > (buffer.size() - offset) / kAllowedIpSize) return false;
    offset += count * kAllowedIpSize;
    allowedIps += count;
  }
  // Bytes left over after the last record are refused as well.
  return offset == buffer.size();
}

Error invalid() { return Error::system(win::kInvalidParameter); }

}  // namespace

Result<SecretText> setTextFromDriverConfiguration(std::span<const uint8_t> buffer) {
  size_t peers = 0, allowedIps = 0;
  if (!recordsFit(buffer, peers, allowedIps)) return invalid();
  SecretText text(kInterfaceTextMax + peers * kPeerTextMax + allowedIps * kAllowedIpTextMax);
  const uint8_t* record = buffer.data();
  const auto flags = static_cast<uint32_t>(little(record + interface_field::kFlags, 4));
  // A missing flag drops the line altogether instead of writing a zero value.
  if (flags & kInterfaceHasPrivateKey) keyLine(text, "private_key", record + interface_field::kPrivateKey);
  if (flags & kInterfaceHasListenPort) {
    numberLine(text, "listen_port", little(record + interface_field::kListenPort, 2));
  }
  record += kInterfaceSize;
  for (size_t i = 0; i < peers; ++i) {
    const auto peerFlags = static_cast<uint32_t>(little(record + peer_field::kFlags, 4));
    // The public key line opens a peer's section; without it the lines that follow would be read
    // as part of the previous peer.
    if (!(peerFlags & kPeerHasPublicKey)) return invalid();
    keyLine(text, "public_key", record + peer_field::kPublicKey);
    if (peerFlags & kPeerHasPresharedKey) keyLine(text, "preshared_key", record + peer_field::kPresharedKey);
    if (peerFlags & kPeerHasPersistentKeepalive) {
      numberLine(text, "persistent_keepalive_interval",
                 little(record + peer_field::kPersistentKeepalive, 2));
    }
    if (peerFlags & kPeerHasEndpoint) {
      const auto endpoint = endpointAt(record + peer_field::kEndpoint);
      if (!endpoint) return invalid();
      text.append("endpoint=" + endpoint->text() + "\n");
    }
    // Read before the pointer moves on, because the count is in the peer record and the allowed
    // IPs follow it directly. The inner loop then leaves the pointer on the next peer.
    const size_t count = little(record + peer_field::kAllowedIpsCount, 4);
    record += kPeerSize;
    for (size_t j = 0; j < count; ++j, record += kAllowedIpSize) {
      const auto prefix = prefixAt(record);
      if (!prefix) return invalid();
      text.append("allowed_ip=" + prefix->text() + "\n");
    }
  }
  return text;
}

}  // namespace hl::engine
