/*
 * Feeds the parts of a configuration that identify a tunnel into one BLAKE2s state in a fixed
 * order and cuts the GUID from the digest. Texts go in behind their length and lists behind their
 * count, so that bytes cannot move from one field to the next and still give the same input. The
 * sorting works on a list of pointers and on copies, which leaves the configuration as it was. A
 * hasher serves one GUID: nothing may be added after finish.
 */
#include "tunnel/deterministicguid.h"

#include <blake2.h>
#include <sodium.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

namespace hl {
namespace {

// Fixed for ever: changing a single byte changes every adapter GUID.
constexpr std::string_view kLabel = "Deterministic tunnel adapter GUID v1 guids@hushlink.dev";
static_assert(kLabel.size() == 55);

class GuidHasher {
 public:
  GuidHasher() { blake2s_init(&state_, BLAKE2S_OUTBYTES); }

  void raw(const void* data, size_t size) {
    blake2s_update(&state_, static_cast<const uint8_t*>(data), size);
  }

  // Writes four bytes, lowest first, on any machine: 300 becomes 2C 01 00 00. A larger value
  // aborts, since cutting it down could make two different lengths look equal.
  void number(size_t value) {
    if (value > std::numeric_limits<uint32_t>::max()) {
      std::fputs("length out of bounds\n", stderr);
      std::abort();
    }
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    raw(bytes, sizeof bytes);
  }

  // NFC makes the composed and the decomposed spelling of a name hash alike: "e" with a combining
  // acute accent (3 bytes) and the single letter (2 bytes) both go in as length 2 and the same
  // bytes.
  void string(std::string_view text) {
    utf8proc_uint8_t* normalised = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(
        std::string(text).c_str()));
    // Invalid UTF-8 cannot be normalised; such text (never a valid name) is hashed as it is.
    const std::string_view bytes =
        normalised ? std::string_view(reinterpret_cast<const char*>(normalised)) : text;
    number(bytes.size());
    raw(bytes.data(), bytes.size());
    // The view may point into this buffer, so it is freed only after hashing.
    std::free(normalised);
  }

  Guid finish() {
    uint8_t digest[BLAKE2S_OUTBYTES];
    blake2s_final(&state_, digest, sizeof digest);
    Guid guid;
    std::memcpy(guid.bytes.data(), digest, guid.bytes.size());
    return guid;
  }

 private:
  blake2s_state state_;
};

// IPv4 before IPv6; then shorter prefixes first; then the address bytes.
bool allowedIpBefore(const IpPrefix& a, const IpPrefix& b) {
  if (a.address.isV4() != b.address.isV4()) return a.address.isV4();
  if (a.bits != b.bits) return a.bits < b.bits;
  return std::lexicographical_compare(a.address.bytes(), a.address.bytes() + a.address.size(),
                                      b.address.bytes(), b.address.bytes() + b.address.size());
}

}  // namespace

Guid deterministicGUID(const TunnelConfig& config) {
  GuidHasher hash;
  hash.raw(kLabel.data(), kLabel.size());
  hash.string(config.name);

  Key publicKey;
  crypto_scalarmult_base(publicKey.bytes.data(), config.interface.privateKey.bytes.data());
  hash.raw(publicKey.bytes.data(), publicKey.bytes.size());

  std::vector<const TunnelPeer*> peers;
  for (const TunnelPeer& peer : config.peers) peers.push_back(&peer);
  // Peers with equal keys keep their configured order.
  std::stable_sort(peers.begin(), peers.end(), [](const TunnelPeer* a, const TunnelPeer* b) {
    return a->publicKey.bytes < b->publicKey.bytes;
  });
  hash.number(peers.size());
  for (const TunnelPeer* peer : peers) {
    hash.raw(peer->publicKey.bytes.data(), peer->publicKey.bytes.size());
    std::vector<IpPrefix> allowed = peer->allowedIPs;
    std::stable_sort(allowed.begin(), allowed.end(), allowedIpBefore);
    hash.number(allowed.size());
    for (const IpPrefix& prefix : allowed) hash.string(prefix.text());
  }
  return hash.finish();
}

}  // namespace hl
