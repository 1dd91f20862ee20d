// Curve25519 keys of the device and its peers, their hexadecimal text and the public key of a
// private key. Secret keys wipe their bytes when released and compare in constant time.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hl::engine {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kKeyHexSize = 2 * kKeySize;

// A public key: not secret, so it has an ordinary ordering and can key a map.
struct PublicKey {
  std::array<uint8_t, kKeySize> bytes{};

  bool isZero() const;
  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;
};

// A private or preshared key. All zero means "none".
class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;
  ~SecretKey();

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  bool isZero() const;

  // Constant time: the position of a difference must not leak.
  friend bool operator==(const SecretKey& a, const SecretKey& b);

 private:
  std::array<uint8_t, kKeySize> bytes_{};
};

// Exactly 64 hexadecimal digits, either case.
std::optional<PublicKey> parsePublicKeyHex(std::string_view text);
std::optional<SecretKey> parseSecretKeyHex(std::string_view text);

// Lower-case hexadecimal with a terminator; the caller wipes it when it held a secret.
using KeyHexText = std::array<char, kKeyHexSize + 1>;
void keyHex(const uint8_t* key, KeyHexText& out);

// X25519 with the base point; nullopt for a key whose public key would be degenerate.
std::optional<PublicKey> publicKeyOf(const SecretKey& privateKey);

}  // namespace hl::engine
