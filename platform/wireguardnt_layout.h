// The layout of WireGuardNT's configuration buffer: the interface record, then per peer its record
// followed by its allowed-IP records. Integers are little-endian; SOCKADDR_INET keeps the port in
// network order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hl::wireguardnt {

inline constexpr size_t kInterfaceSize = 80;
inline constexpr size_t kPeerSize = 136;
inline constexpr size_t kAllowedIpSize = 24;

inline constexpr uint32_t kInterfaceHasPublicKey = 1;
inline constexpr uint32_t kInterfaceHasPrivateKey = 2;
inline constexpr uint32_t kInterfaceHasListenPort = 4;
inline constexpr uint32_t kPeerHasPublicKey = 1;
inline constexpr uint32_t kPeerHasPresharedKey = 2;
inline constexpr uint32_t kPeerHasPersistentKeepalive = 4;
inline constexpr uint32_t kPeerHasEndpoint = 8;
inline constexpr uint16_t kAfInet = 2;
inline constexpr uint16_t kAfInet6 = 23;

// Field offsets: natural alignment in declaration order.
namespace interface_field {
inline constexpr size_t kFlags = 0, kListenPort = 4, kPrivateKey = 6, kPublicKey = 38,
                        kPeersCount = 72;
}
namespace peer_field {
inline constexpr size_t kFlags = 0, kReserved = 4, kPublicKey = 8, kPresharedKey = 40,
                        kPersistentKeepalive = 72, kEndpoint = 76, kTxBytes = 104, kRxBytes = 112,
                        kLastHandshake = 120, kAllowedIpsCount = 128;
}
namespace allowed_ip_field {
inline constexpr size_t kAddress = 0, kAddressFamily = 16, kCidr = 18;
}
// SOCKADDR_INET: family, port (network order), then IPv4 address, or flow info, IPv6 address and
// scope identifier.
namespace sockaddr_field {
inline constexpr size_t kFamily = 0, kPort = 2, kV4Address = 4, kFlowInfo = 4, kV6Address = 8,
                        kScopeId = 24;
}

}  // namespace hl::wireguardnt
