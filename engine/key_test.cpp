/*
 * Checks key parsing, formatting, derivation and comparison through the public functions alone,
 * using hexadecimal text as both input and expected output.
 */
#include "engine/key.h"

#include <gtest/gtest.h>

#include <string>

namespace hl::engine {
namespace {

std::string hexOf(const uint8_t* key) {
  KeyHexText text;
  keyHex(key, text);
  // The explicit length leaves out the terminator that keyHex writes as the 65th character.
  return std::string(text.data(), kKeyHexSize);
}

TEST(Key, HexParsingIsExact) {
  const std::string valid(64, 'a');
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {valid, true},
      {std::string(32, 'F') + std::string(32, '0'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(62, 'a') + "g0", false},
      {std::string(62, 'a') + " a", false},
      {std::string(62, 'a') + ":a", false},
      {"", false},
  };
  // Both parsers must agree on each row. The rows with a bad character keep the length at 64 and
  // put it in the last byte, so the length check passes and the decoder itself has to refuse them.
  for (const auto& c : cases) {
    EXPECT_EQ(parsePublicKeyHex(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(parseSecretKeyHex(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(Key, HexRoundTripIsLowerCase) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789abcdef0123456789abcdef";
  auto key = parsePublicKeyHex(upper);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->bytes[0], 0x01);
  // Byte 7 comes from the upper-case "EF" in the first half; the second half of the input has
  // lower-case letters.
  EXPECT_EQ(key->bytes[7], 0xEF);
  EXPECT_EQ(hexOf(key->bytes.data()),
            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

TEST(Key, PublicKeyOfMatchesRfc7748) {
  // Section 6.1 of RFC 7748: Alice's key pair.
  auto privateKey =
      parseSecretKeyHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  ASSERT_TRUE(privateKey);
  // The private key is not clamped beforehand (its first byte, 0x77, has low bits set), so a match
  // also covers the clamping done inside the multiplication.
  auto publicKey = publicKeyOf(*privateKey);
  ASSERT_TRUE(publicKey);
  EXPECT_EQ(hexOf(publicKey->bytes.data()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Key, SecretKeysCompareByValue) {
  auto a = parseSecretKeyHex(std::string(64, '1'));
  auto b = parseSecretKeyHex(std::string(64, '1'));
  // Differs from the others in the last digit only, so a comparison that skipped the final byte
  // would fail here.
  auto c = parseSecretKeyHex(std::string(63, '1') + "2");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a == *c);
  EXPECT_FALSE(a->isZero());
  EXPECT_TRUE(SecretKey().isZero());
}

}  // namespace
}  // namespace hl::engine
