// What the engine's tests share: fresh keys, recognisable packets and bounded waiting.
#pragma once

#include <sodium.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/ip.h"

namespace hl::engine {

inline std::string hex(const uint8_t* bytes, size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, size);
  out.pop_back();
  return out;
}

inline std::string base64(const uint8_t* bytes, size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// A random key pair, in the text forms the set operation and configuration files take.
struct Keys {
  Keys() {
    randombytes_buf(secret.data(), secret.size());
    crypto_scalarmult_base(publicKey.data(), secret.data());
  }
  std::string privateHex() const { return hex(secret.data(), secret.size()); }
  std::string publicHex() const { return hex(publicKey.data(), publicKey.size()); }
  std::string privateBase64() const { return base64(secret.data(), secret.size()); }
  std::string publicBase64() const { return base64(publicKey.data(), publicKey.size()); }
  std::array<uint8_t, 32> secret{}, publicKey{};
};

// An IPv4 packet with a recognisable payload.
inline std::vector<uint8_t> ipv4Packet(const char* source, const char* destination, size_t size,
                                       uint8_t fill) {
  std::vector<uint8_t> packet(size, fill);
  packet[0] = 0x45;
  packet[2] = static_cast<uint8_t>(size >> 8);
  packet[3] = static_cast<uint8_t>(size);
  std::copy_n(IpAddress::parse(source, false)->bytes(), 4, packet.begin() + 12);
  std::copy_n(IpAddress::parse(destination, false)->bytes(), 4, packet.begin() + 16);
  return packet;
}

// Polls (in real time, bounded so that a fault fails instead of hanging) until `done` holds.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 10000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace hl::engine
