/*
 * Converts 32-byte keys to and from hexadecimal and derives public keys, leaving the byte handling
 * to libsodium. Both parsers go through one decoder, which accepts the whole text or zeroes its
 * output.
 */
#include "engine/key.h"

#include <sodium.h>

namespace hl::engine {
namespace {

// Decodes into `out` only when the whole text is 64 hex digits.
bool decodeHex(std::string_view text, uint8_t* out) {
  if (text.size() != kKeyHexSize) return false;
  size_t decoded = 0;
  const char* end = nullptr;
  const int status =
      sodium_hex2bin(out, kKeySize, text.data(), text.size(), nullptr, &decoded, &end);
  // Status 0 is not enough: given an end pointer, sodium_hex2bin stops at the first non-hex
  // character and still succeeds. For 62 digits followed by "g0" it reports 31 bytes and an end
  // two characters short.
  if (status == 0 && decoded == kKeySize && end == text.data() + text.size()) return true;
  sodium_memzero(out, kKeySize);
  return false;
}

void ensureSodium() {
  // sodium_init is idempotent and thread-safe; it only fails when no entropy source exists.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

}  // namespace

bool PublicKey::isZero() const {
  return sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

SecretKey::~SecretKey() {
  sodium_memzero(bytes_.data(), bytes_.size());
}

bool SecretKey::isZero() const {
  return sodium_is_zero(bytes_.data(), bytes_.size()) == 1;
}

bool operator==(const SecretKey& a, const SecretKey& b) {
  return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), kKeySize) == 0;
}

std::optional<PublicKey> parsePublicKeyHex(std::string_view text) {
  PublicKey key;
  if (!decodeHex(text, key.bytes.data())) return std::nullopt;
  return key;
}

std::optional<SecretKey> parseSecretKeyHex(std::string_view text) {
  // Built in place so the secret is decoded straight into the returned object, with no separate
  // local key to copy from.
  std::optional<SecretKey> key(std::in_place);
  if (!decodeHex(text, key->data())) return std::nullopt;
  return key;
}

void keyHex(const uint8_t* key, KeyHexText& out) {
  // sodium_bin2hex needs 2 * 32 + 1 = 65 bytes here, which is the size of KeyHexText.
  sodium_bin2hex(out.data(), out.size(), key, kKeySize);  // constant time
}

std::optional<PublicKey> publicKeyOf(const SecretKey& privateKey) {
  ensureSodium();
  PublicKey key;
  if (crypto_scalarmult_base(key.bytes.data(), privateKey.data()) != 0) return std::nullopt;
  return key;
}

}  // namespace hl::engine
