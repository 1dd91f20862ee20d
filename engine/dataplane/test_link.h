// Two data planes joined by an in-memory UDP link on one simulated clock.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "engine/dataplane/dataplane.h"
#include "engine/key.h"

namespace hl::engine::dataplane {

struct Datagram {
  Endpoint to;
  std::vector<uint8_t> bytes;
};

// Records what a data plane sends and delivers; with `recording` off, only counts it.
class RecordingOutput : public DataPlaneOutput {
 public:
  void sendDatagram(const Endpoint& to, Bytes datagram) override {
    ++sentCount;
    if (recording) sent.push_back({to, {datagram.begin(), datagram.end()}});
  }
  void deliverPacket(Bytes ipPacket) override {
    ++deliveredCount;
    if (recording) delivered.emplace_back(ipPacket.begin(), ipPacket.end());
  }

  bool recording = true;
  size_t sentCount = 0, deliveredCount = 0;
  std::vector<Datagram> sent;
  std::vector<std::vector<uint8_t>> delivered;
};

inline SecretKey randomKey() {
  SecretKey key;
  randomBytes({key.data(), kKeySize});
  return key;
}

// One side: its keys, address on the link, configuration and data plane.
template <class Output = RecordingOutput>
struct BasicSide {
  BasicSide(Clock& clock, const char* address, const char* tunnelAddress, DataPlaneOptions options)
      : endpoint(*Endpoint::parse(address)),
        tunnel(*IpAddress::parse(tunnelAddress, false)),
        plane(clock, output, std::move(options)) {
    config.setPrivateKey(randomKey());
  }
  PublicKey publicKey() const { return *config.publicKey(); }

  Endpoint endpoint;
  IpAddress tunnel;
  DeviceConfig config;
  Output output;
  DataPlane plane;
};
using Side = BasicSide<>;

// An IPv4 packet of `size` bytes (at least 20) with a recognisable payload.
inline std::vector<uint8_t> ipv4Packet(const IpAddress& source, const IpAddress& destination,
                                       size_t size, uint8_t fill = 0xab) {
  std::vector<uint8_t> packet(size, fill);
  packet[0] = 0x45;
  packet[1] = 0;
  packet[2] = static_cast<uint8_t>(size >> 8);
  packet[3] = static_cast<uint8_t>(size);
  std::copy(source.bytes(), source.bytes() + 4, packet.begin() + 12);
  std::copy(destination.bytes(), destination.bytes() + 4, packet.begin() + 16);
  return packet;
}

// Each side takes the other as its peer: at its endpoint, with its tunnel address and every IPv6
// address as allowed IPs.
template <class A, class B>
void joinSides(A& a, B& b, const Obfuscation* obfuscation = nullptr) {
  auto join = [obfuscation](auto& self, const auto& other) {
    if (obfuscation != nullptr) self.config.obfuscation = *obfuscation;
    self.config.findOrAddPeer(other.publicKey()).endpoint = other.endpoint;
    self.config.addAllowedIp(other.publicKey(), IpPrefix{other.tunnel, 32});
    self.config.addAllowedIp(other.publicKey(), IpPrefix{*IpAddress::parse("::", false), 0});
    self.plane.configure(self.config);
  };
  join(a, b);
  join(b, a);
}

// What `from` sent so far, received by `to`.
template <class A, class B>
void carry(A& from, B& to) {
  for (const Datagram& d : std::exchange(from.output.sent, {})) {
    to.plane.receiveDatagram(from.endpoint, d.bytes);
  }
}

// A packet from a to b that starts and completes the handshake; false when b did not get it.
template <class A, class B>
bool handshake(A& a, B& b) {
  a.plane.sendPacket(ipv4Packet(a.tunnel, b.tunnel, 40));
  for (int i = 0; i < 3; ++i) {
    carry(a, b);
    carry(b, a);
  }
  return b.output.delivered.size() == 1;
}

}  // namespace hl::engine::dataplane
