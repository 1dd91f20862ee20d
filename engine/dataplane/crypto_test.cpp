/*
 * Checks the primitives in three ways: against fixed expected values (BLAKE2s, HMAC, KDF, X25519),
 * against libsodium called directly (the AEAD), and by round trips that must fail once a single
 * input changes. Two helpers feed the tests, one decoding hex into a key and one viewing a string
 * literal as bytes. The libsodium checks build the nonce by hand, so a mistake in the counter's
 * layout cannot cancel out between sealing and opening. Each test makes its own keys and buffers,
 * but the AEAD tests share whatever cipher context the thread keeps.
 */
#include "engine/dataplane/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/dataplane/test_hex.h"

namespace hl::engine::dataplane {
namespace {

// Copies exactly 32 bytes whatever the length of the text, so the text must hold at least 64 hex
// digits; a shorter one would make the copy read past the decoded bytes.
Secret secretFromHex(std::string_view text) {
  Secret secret;
  const auto bytes = fromHex(text);
  std::memcpy(secret.data(), bytes.data(), secret.size());
  return secret;
}

// Borrows the characters without copying, so the string must outlive the span; the string literals
// passed here do. The terminating zero is not counted: text("abc") is 3 bytes.
Bytes text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Crypto, HashMatchesBlake2sVectors) {
  const Hash abc = hash({text("abc")});
  EXPECT_EQ(std::vector<uint8_t>(abc.begin(), abc.end()),
            fromHex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
  const Hash empty = hash({});
  EXPECT_EQ(std::vector<uint8_t>(empty.begin(), empty.end()),
            fromHex("69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"));
  // Parts are joined with no separator or length between them, and an empty part adds nothing, so
  // how the input is split must not show in the hash.
  EXPECT_EQ(hash({text("a"), text(""), text("bc")}), hash({text("abc")}));
}

// RFC 7748, sections 5.2 and 6.1.
TEST(Crypto, DhMatchesRfc7748) {
  struct Case {
    std::string_view scalar, point, shared;
  };
  // The scalars are given before clamping: the first starts with a5, whose low three bits X25519
  // clears to get a0, so the expected result appears only if dh clamps. The last two cases are the
  // two sides of one exchange and must therefore give the same shared secret.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const Case& c : cases) {
    Secret shared;
    ASSERT_TRUE(dh(secretFromHex(c.scalar), fromHex(c.point), shared));
    EXPECT_EQ(std::vector<uint8_t>(shared.data(), shared.data() + 32), fromHex(c.shared));
  }
}

TEST(Crypto, DhRefusesLowOrderPoint) {
  Secret privateKey;
  std::array<uint8_t, 32> publicKey;
  dhGenerate(privateKey, publicKey);
  const std::array<uint8_t, 32> zeroPoint{};
  Secret shared;
  // The point zero times any scalar is zero, so the outcome does not depend on the random private
  // key. dh must report this, since such a secret would be the same for every private key.
  EXPECT_FALSE(dh(privateKey, zeroPoint, shared));
}

// The nonce is 32 zero bits and the little-endian counter, checked against libsodium directly.
TEST(Crypto, AeadUsesCounterNonceAndAuthenticates) {
  const Secret key = secretFromHex("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3");
  const auto aad = fromHex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plain = text("Ladies and Gentlemen of the class of '99");
  // Eight different bytes, so that a wrong byte order or a counter cut to 32 bits gives another
  // nonce.
  const uint64_t counter = 0x0102030405060708;
  std::vector<uint8_t> sealed(plain.size() + kAeadTagSize);
  aeadSeal(key, counter, plain, aad, sealed.data());

  // Four zero bytes, then the counter with its lowest byte first: 0x0102030405060708 becomes 8, 7,
  // 6, 5, 4, 3, 2, 1.
  const uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<uint8_t> opened(plain.size());
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr,
                                                      sealed.data(), sealed.size(), aad.data(),
                                                      aad.size(), nonce, key.data()),
            0);
  EXPECT_TRUE(std::equal(opened.begin(), opened.end(), plain.begin()));

  std::vector<uint8_t> out(plain.size());
  EXPECT_TRUE(aeadOpen(key, counter, sealed, aad, out.data()));
  // From here on one input at a time departs from what was sealed: the counter, then the
  // additional data, then one bit of the ciphertext.
  EXPECT_FALSE(aeadOpen(key, counter + 1, sealed, aad, out.data()));
  EXPECT_FALSE(aeadOpen(key, counter, sealed, text("other"), out.data()));
  sealed[3] ^= 1;
  EXPECT_FALSE(aeadOpen(key, counter, sealed, aad, out.data()));
  // Fifteen bytes cannot hold the 16-byte tag. The length must be refused before the tag size is
  // taken from it, as 15 - 16 wraps around in size_t.
  EXPECT_FALSE(aeadOpen(key, counter, Bytes(sealed.data(), 15), aad, out.data()));
}

// Lengths around ChaCha20's 64-byte block and the vectorised paths' wider strides, sealed apart
// and in place: each must open with libsodium's implementation and with ours.
TEST(Crypto, AeadAgreesWithLibsodiumAtEveryLength) {
  const Secret key = secretFromHex("1c910a590bf1231e9ca0b853083222ffce4dd5447d3881bd092d6fea9adc59ae");
  const auto aad = fromHex("f33388860000000000004e91");
  // Zero leaves a message that is only a tag; the largest size gives a sealed message of 65519 +
  // 16 = 65535 bytes.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{63}, size_t{64},
                            size_t{65}, size_t{255}, size_t{256}, size_t{257}, size_t{1436},
                            size_t{65519}}) {
    for (const bool inPlace : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << (inPlace ? " in place" : " apart"));
      std::vector<uint8_t> plain(size);
      // As 7 is odd, the pattern repeats only after 256 bytes, so neighbouring 64-byte blocks
      // differ and a swapped or repeated block is noticed. Adding the size makes the pattern vary
      // between lengths too.
      for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 7 + size);
      // Gives each size its own counter, with more than the lowest byte in use: size 1 gives
      // 0x10004, which is 04 00 01 00 and four zeros in the nonce.
      const uint64_t counter = size * 0x10001 + 3;
      std::vector<uint8_t> sealed(size + kAeadTagSize);
      // The in-place case reads its plain text from here; in the other case sealing simply
      // overwrites it.
      std::copy(plain.begin(), plain.end(), sealed.begin());
      aeadSeal(key, counter, inPlace ? Bytes(sealed).first(size) : Bytes(plain), aad,
               sealed.data());

      uint8_t nonce[12] = {};
      for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
      // The extra byte gives size 0 a real buffer, since data() of an empty vector may be null.
      std::vector<uint8_t> theirs(size + 1);
      ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(theirs.data(), nullptr, nullptr,
                                                          sealed.data(), sealed.size(), aad.data(),
                                                          aad.size(), nonce, key.data()),
                0);
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), theirs.begin()));

      // Opening in place overwrites the ciphertext, and the tampering check below still needs the
      // sealed message whole.
      std::vector<uint8_t> copy = sealed;
      uint8_t* out = inPlace ? copy.data() : theirs.data();
      ASSERT_TRUE(aeadOpen(key, counter, copy, aad, out));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out));
      // The last byte belongs to the tag, so this damages the tag alone and leaves the ciphertext
      // as it was.
      sealed.back() ^= 0x80;
      EXPECT_FALSE(aeadOpen(key, counter, sealed, aad, theirs.data()));
    }
  }
}

// A thread's cipher context keeps the last key it was given: each message must still be sealed
// and opened under its own, even for keys that differ in their last byte only.
TEST(Crypto, AeadUsesEachMessagesKeyWhateverCameBefore) {
  const Secret first =
      secretFromHex("1c910a590bf1231e9ca0b853083222ffce4dd5447d3881bd092d6fea9adc59ae");
  const Secret second = [&first] {
    Secret key = first;
    key.data()[31] ^= 1;
    return key;
  }();
  const std::vector<uint8_t> plain(100, 0x42);
  const uint8_t nonce[12] = {};  // counter 0
  // The order covers both a change of key in each direction and the same key twice running, so a
  // context that reloads too seldom is caught.
  for (const Secret* key : {&first, &second, &first, &first, &second}) {
    SCOPED_TRACE(key == &first ? "first key" : "second key");
    const Secret& other = key == &first ? second : first;
    std::vector<uint8_t> sealed(plain.size() + kAeadTagSize);
    aeadSeal(*key, 0, plain, {}, sealed.data());
    std::vector<uint8_t> opened(plain.size());
    EXPECT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr,
                                                        sealed.data(), sealed.size(), nullptr, 0,
                                                        nonce, key->data()),
              0);
    EXPECT_TRUE(aeadOpen(*key, 0, sealed, {}, opened.data()));
    // This refused attempt leaves the other key as the last one used; the next call must go back
    // to the right key and succeed.
    EXPECT_FALSE(aeadOpen(other, 0, sealed, {}, opened.data()));
    EXPECT_TRUE(aeadOpen(*key, 0, sealed, {}, opened.data()));
    EXPECT_EQ(opened, plain);
  }
}

TEST(Crypto, XaeadRoundTripsAndRefusesTampering) {
  const Secret key = secretFromHex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
  uint8_t nonce[kXNonceSize] = {9};
  const Bytes plain = text("cookie cookie 16");
  // The plain text is 16 bytes long, and the tag adds 16.
  uint8_t sealed[32];
  xaeadSeal(key.view(), nonce, plain, text("mac1"), sealed);
  uint8_t out[16];
  ASSERT_TRUE(xaeadOpen(key.view(), nonce, sealed, text("mac1"), out));
  EXPECT_EQ(std::memcmp(out, plain.data(), 16), 0);
  EXPECT_FALSE(xaeadOpen(key.view(), nonce, sealed, text("mac2"), out));
  // XChaCha20 derives a subkey from the first 16 nonce bytes and passes the last 8 to the inner
  // cipher. Changing byte 23 shows that the nonce is used to its very end.
  nonce[23] ^= 1;
  EXPECT_FALSE(xaeadOpen(key.view(), nonce, sealed, text("mac1"), out));
}

// Expected values from Python's hashlib and hmac modules, an independent BLAKE2s and RFC 2104.
TEST(Crypto, MacHmacAndKdfMatchIndependentImplementation) {
  const Secret key = secretFromHex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
  const Mac tag = mac(key.view(), text("abc"));
  EXPECT_EQ(std::vector<uint8_t>(tag.begin(), tag.end()),
            fromHex("61ba5f165c194692e09d12520cc4c74a"));
  Secret out;
  // The two parts must count as the single message "input", as with hash().
  hmac(key.view(), {text("in"), text("put")}, out.data());
  EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + 32),
            fromHex("bbe722d569a4845b94c23b9ae71c3dc04877099c376a541d26f313ca7348fd3a"));

  const auto t1 = fromHex("87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  const auto t2 = fromHex("538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  const auto t3 = fromHex("9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");
  // Each output of the chain depends on those before it but not on how many are asked for, so the
  // three functions must agree on the outputs they share.
  Secret a1, b1, b2, c1, c2, c3;
  kdf1(key.view(), text("input"), a1);
  kdf2(key.view(), text("input"), b1, b2);
  kdf3(key.view(), text("input"), c1, c2, c3);
  auto bytes = [](const Secret& s) { return std::vector<uint8_t>(s.data(), s.data() + 32); };
  EXPECT_EQ(bytes(a1), t1);
  EXPECT_EQ(bytes(b1), t1);
  EXPECT_EQ(bytes(b2), t2);
  EXPECT_EQ(bytes(c1), t1);
  EXPECT_EQ(bytes(c2), t2);
  EXPECT_EQ(bytes(c3), t3);
  Secret aliased = key;  // the chaining key is usually both input and first output
  // t1 is written over the key, so kdf2 must have finished with the key by then.
  kdf2(aliased.view(), text("input"), aliased, b2);
  EXPECT_EQ(bytes(aliased), t1);
}

}  // namespace
}  // namespace hl::engine::dataplane
