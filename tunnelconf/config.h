// The parsed tunnel configuration: built once at start, then only read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ip.h"

namespace hl {

// A 32-byte Curve25519 or symmetric key; wiped when released.
struct Key {
  std::array<uint8_t, 32> bytes{};

  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();

  bool isZero() const;
  // 64 lower-case hexadecimal digits.
  std::string hex() const;
  friend bool operator==(const Key&, const Key&) = default;
};

struct PeerEndpoint {
  std::string host;  // name, IPv4 address or IPv6 address without brackets (zone kept); empty: none
  uint16_t port = 0;
};

struct TunnelInterface {
  Key privateKey;
  std::vector<IpPrefix> addresses;
  uint16_t listenPort = 0;
  uint16_t mtu = 0;
  std::vector<IpAddress> dns;
  std::vector<std::string> dnsSearch;
  std::string preUp, postUp, preDown, postDown;
  bool tableOff = false;
  // Obfuscation values (hushlink only); 0 means not set.
  uint16_t jc = 0, jmin = 0, jmax = 0, s1 = 0, s2 = 0;
  uint32_t h1 = 0, h2 = 0, h3 = 0, h4 = 0;
};

struct TunnelPeer {
  Key publicKey;
  Key presharedKey;  // all zero: none
  std::vector<IpPrefix> allowedIPs;
  PeerEndpoint endpoint;
  uint16_t persistentKeepalive = 0;  // seconds; 0 = off
};

struct TunnelConfig {
  std::string name;
  TunnelInterface interface;
  std::vector<TunnelPeer> peers;
};

}  // namespace hl
