// The primitives of Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s as the WireGuard paper names them:
// HASH, MAC, HMAC, KDF1-3, AEAD, XAEAD and DH, over libb2, libsodium and (AEAD) libcrypto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace hl::engine::dataplane {

inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kXNonceSize = 24;

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

// 32 bytes that wipe themselves when released: chaining keys, session keys, private keys.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret& other) = default;
  Secret& operator=(const Secret& other) = default;
  ~Secret();

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return kHashSize; }
  Bytes view() const { return bytes_; }
  void clear();
  bool isZero() const;

 private:
  std::array<uint8_t, kHashSize> bytes_{};
};

using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;

// HASH(parts...): BLAKE2s-256 of the concatenation.
Hash hash(std::initializer_list<Bytes> parts);
// MAC(key, input): keyed BLAKE2s with a 16-byte output.
Mac mac(Bytes key, Bytes input);
// HMAC(key, input) with BLAKE2s-256 as the hash (64-byte blocks).
void hmac(Bytes key, std::initializer_list<Bytes> input, uint8_t out[kHashSize]);
// KDF_n(key, input): the n outputs of the HKDF chain. The outputs may alias the key.
void kdf1(Bytes key, Bytes input, Secret& t1);
void kdf2(Bytes key, Bytes input, Secret& t1, Secret& t2);
void kdf3(Bytes key, Bytes input, Secret& t1, Secret& t2, Secret& t3);

// AEAD(key, counter, plain, aad): ChaCha20-Poly1305 (IETF) with the nonce 0^32 || LE64(counter).
// `out` holds plain.size() + 16 bytes; it may be the plain text's own buffer.
void aeadSeal(const Secret& key, uint64_t counter, Bytes plain, Bytes aad, uint8_t* out);
// Opens `sealed` (tag included) into `out` (sealed.size() - 16 bytes); false when it does not
// authenticate, and then `out` holds nothing useful.
[[nodiscard]] bool aeadOpen(const Secret& key, uint64_t counter, Bytes sealed, Bytes aad,
                            uint8_t* out);
// XAEAD: XChaCha20-Poly1305 with a 24-byte nonce; same conventions.
void xaeadSeal(Bytes key, const uint8_t nonce[kXNonceSize], Bytes plain, Bytes aad, uint8_t* out);
[[nodiscard]] bool xaeadOpen(Bytes key, const uint8_t nonce[kXNonceSize], Bytes sealed, Bytes aad,
                             uint8_t* out);

// DH-Generate: a fresh private key and its public key.
void dhGenerate(Secret& privateKey, std::array<uint8_t, 32>& publicKey);
// The public key of a private key.
void dhPublicKey(const Secret& privateKey, std::array<uint8_t, 32>& publicKey);
// DH(private, public); false for a public key that gives the all-zero shared secret.
[[nodiscard]] bool dh(const Secret& privateKey, Bytes publicKey, Secret& shared);

// Constant-time equality of equal-length buffers.
bool equalConstantTime(Bytes a, Bytes b);
void randomBytes(MutableBytes out);
// Uniform in [0, bound).
uint32_t randomBelow(uint32_t bound);

}  // namespace hl::engine::dataplane
