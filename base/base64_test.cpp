/*
 * Checks the codec with round trips over lengths zero to six, which reach every padding case, and
 * with malformed texts whose full error message is compared.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace hl {
namespace {

TEST(Base64, RoundTrip) {
  for (std::string text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const auto encoded = encodeBase64(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    auto decoded = decodeBase64(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
  }
  // Round trips would still pass if both directions shared a wrong alphabet, so one known encoding
  // is pinned.
  EXPECT_EQ(encodeBase64(reinterpret_cast<const uint8_t*>("foobar"), 6), "Zm9vYmFy");
}

// "Zg=" fails at its pad, offset 2, because the block is incomplete; "Zm9" has no bad character
// and fails at its length, 3.
TEST(Base64, ErrorsNameFirstBadOffset) {
  const struct {
    const char* in;
    const char* error;
  } cases[] = {
      {"Zm9v!mFy", "illegal base64 data at input byte 4"},
      {"Zm9", "illegal base64 data at input byte 3"},
      {"Zg=", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},
      {"Zm=v", "illegal base64 data at input byte 2"},
      {"Zm9v YmFy", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeBase64(c.in);
    ASSERT_FALSE(decoded) << c.in;
    EXPECT_EQ(decoded.error().message(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace hl
