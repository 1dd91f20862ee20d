/*
 * Wraps BLAKE2s and libsodium as the hashes, key derivation, XChaCha20-Poly1305 and X25519 that
 * the handshake code builds on. The kdf functions are chains of hmac calls, which in turn run on
 * plain BLAKE2s. Intermediate keys live in Secret objects or are zeroed by hand, so they do not
 * outlast the call. Functions that draw random bytes initialise libsodium first.
 */
#include "engine/dataplane/crypto.h"

#include <blake2.h>
#include <sodium.h>

#include <cstring>

namespace hl::engine::dataplane {
namespace {

constexpr size_t kBlockSize = 64;

void ensureSodium() {
  // Idempotent and thread-safe; it fails only without an entropy source.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

}  // namespace

Secret::~Secret() { clear(); }

// sodium_memzero is used because a plain memset just before destruction could be optimised away.
void Secret::clear() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool Secret::isZero() const { return sodium_is_zero(bytes_.data(), bytes_.size()) == 1; }

// Parts are hashed as one concatenation with no separators: {"ab", "c"} and {"abc"} give the same
// hash. Callers must keep the boundaries unambiguous themselves.
Hash hash(std::initializer_list<Bytes> parts) {
  blake2s_state state;
  blake2s_init(&state, kHashSize);
  for (Bytes part : parts) blake2s_update(&state, part.data(), part.size());
  Hash out;
  blake2s_final(&state, out.data(), out.size());
  return out;
}

Mac mac(Bytes key, Bytes input) {
  Mac out;
  // This is BLAKE2s's own keyed mode, not the HMAC below. The output length enters the hash, so
  // the result is not a prefix of a longer digest. The three pointers come before the three
  // lengths.
  blake2s(out.data(), input.data(), key.data(), out.size(), input.size(), key.size());
  return out;
}

void hmac(Bytes key, std::initializer_list<Bytes> input, uint8_t out[kHashSize]) {
  // Keys are never longer than a block here (at most 32 bytes), so no pre-hashing is needed.
  uint8_t pad[kBlockSize] = {};
  std::memcpy(pad, key.data(), key.size());
  for (uint8_t& byte : pad) byte ^= 0x36;
  blake2s_state state;
  blake2s_init(&state, kHashSize);
  blake2s_update(&state, pad, sizeof pad);
  for (Bytes part : input) blake2s_update(&state, part.data(), part.size());
  uint8_t inner[kHashSize];
  blake2s_final(&state, inner, sizeof inner);
  // Turns the inner pad into the outer one without the key: a key byte 0x01 was 0x37, and 0x37 ^
  // 0x6a is 0x5d, which is 0x01 ^ 0x5c.
  for (uint8_t& byte : pad) byte ^= 0x36 ^ 0x5c;
  blake2s_init(&state, kHashSize);
  blake2s_update(&state, pad, sizeof pad);
  blake2s_update(&state, inner, sizeof inner);
  // The output is written only after the key and input have been read, so it may overlap either.
  blake2s_final(&state, out, kHashSize);
  sodium_memzero(pad, sizeof pad);
  sodium_memzero(inner, sizeof inner);
  sodium_memzero(&state, sizeof state);
}

// HKDF: t0 extracts from key and input, then each output is an HMAC under t0 of the previous
// output and a counter byte. The first two outputs equal those of kdf2 for the same arguments.
void kdf3(Bytes key, Bytes input, Secret& t1, Secret& t2, Secret& t3) {
  Secret t0;
  hmac(key, {input}, t0.data());
  const uint8_t one = 1, two = 2, three = 3;
  hmac(t0.view(), {Bytes(&one, 1)}, t1.data());
  hmac(t0.view(), {t1.view(), Bytes(&two, 1)}, t2.data());
  hmac(t0.view(), {t2.view(), Bytes(&three, 1)}, t3.data());
}

void kdf2(Bytes key, Bytes input, Secret& t1, Secret& t2) {
  Secret t0;
  hmac(key, {input}, t0.data());
  const uint8_t one = 1, two = 2;
  hmac(t0.view(), {Bytes(&one, 1)}, t1.data());
  hmac(t0.view(), {t1.view(), Bytes(&two, 1)}, t2.data());
}

void kdf1(Bytes key, Bytes input, Secret& t1) {
  Secret t0;
  hmac(key, {input}, t0.data());
  const uint8_t one = 1;
  hmac(t0.view(), {Bytes(&one, 1)}, t1.data());
}

// Writes the cipher text followed by the tag, so `out` needs kAeadTagSize bytes more than `plain`.
// A nonce must not repeat under one key.
void xaeadSeal(Bytes key, const uint8_t nonce[kXNonceSize], Bytes plain, Bytes aad,
               uint8_t* out) {
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(),
                                             aad.data(), aad.size(), nullptr, nonce, key.data());
}

bool xaeadOpen(Bytes key, const uint8_t nonce[kXNonceSize], Bytes sealed, Bytes aad,
               uint8_t* out) {
  if (sealed.size() < kAeadTagSize) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(),
                                                    sealed.size(), aad.data(), aad.size(), nonce,
                                                    key.data()) == 0;
}

void dhGenerate(Secret& privateKey, std::array<uint8_t, 32>& publicKey) {
  ensureSodium();
  // The key is stored as drawn, since libsodium clamps the scalar inside each multiplication.
  randombytes_buf(privateKey.data(), privateKey.size());
  dhPublicKey(privateKey, publicKey);
}

void dhPublicKey(const Secret& privateKey, std::array<uint8_t, 32>& publicKey) {
  crypto_scalarmult_base(publicKey.data(), privateKey.data());
}

bool dh(const Secret& privateKey, Bytes publicKey, Secret& shared) {
  if (publicKey.size() != crypto_scalarmult_BYTES) return false;
  // libsodium refuses a result of all zeros (a low-order point), as the protocol requires.
  return crypto_scalarmult(shared.data(), privateKey.data(), publicKey.data()) == 0;
}

bool equalConstantTime(Bytes a, Bytes b) {
  // Only a length mismatch returns early; the contents are compared without stopping at the first
  // difference.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void randomBytes(MutableBytes out) {
  ensureSodium();
  randombytes_buf(out.data(), out.size());
}

// The result lies in 0 to bound - 1, so a bound of 334 gives at most 333. randombytes_uniform
// avoids the bias a plain remainder would have.
uint32_t randomBelow(uint32_t bound) {
  ensureSodium();
  return bound == 0 ? 0 : randombytes_uniform(bound);
}

}  // namespace hl::engine::dataplane
