// The relay's command line:
//
//   impair_relay [--seed N] [--both LIST] [--a2b LIST] [--b2a LIST] LOCAL_A PEER_A LOCAL_B PEER_B
//
// Datagrams from PEER_A that arrive at LOCAL_A go on to PEER_B from LOCAL_B (direction a2b), and
// back the other way (b2a). Addresses are "192.0.2.1:51820" or "[2001:db8::1]:51820". A LIST is
// a comma-separated list of key=value: loss, reorder, duplicate, corrupt (probabilities, 0 to 1),
// window (1 to 4096 datagrams), delay and jitter (milliseconds, jitter at most the delay), mtu
// (IP packet bytes, 68 to 65535), outage (seconds), only=handshake, capture and replay (files).
// Lists apply in the order given; a later key wins.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "tests/e2e/relay/impairments.h"

namespace hl::relay {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

struct RelaySide {
  SocketAddress local;
  SocketAddress peer;
};

struct RelayOptions {
  uint64_t seed = 1;
  std::array<RelaySide, 2> sides;         // a, b
  std::array<Impairments, 2> directions;  // a2b, b2a
};

Result<SocketAddress> parseSocketAddress(std::string_view text);
// Applies one LIST's keys to `impairments`; checks each value and the result as a whole.
Error applyImpairmentList(std::string_view list, Impairments& impairments);
Result<RelayOptions> parseRelayOptions(std::span<const std::string_view> arguments);

}  // namespace hl::relay
