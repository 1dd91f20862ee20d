/*
 * Checks the UTF-8 and UTF-16 conversions against literal byte strings: validation, how many
 * replacements malformed input yields, byte order and mark handling, and a round trip.
 */
#include "base/utf.h"

#include <gtest/gtest.h>

#include <vector>

namespace hl {
namespace {

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Utf8, Validation) {
  // Among the invalid inputs, C0 AF and E0 80 AF are overlong forms of '/', ED A0 80 encodes the
  // surrogate D800, and F4 90 80 80 would be 0x110000.
  const struct {
    std::string in;
    bool valid;
  } cases[] = {
      {"plain", true},           {"\xc3\xa9", true},        {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},       {"\xe0\x80\xaf", false},   {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"\xc3", false},          {"\x80", false},
      {"\xef\xbb\xbf[x]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.in), c.valid) << c.in;
}

TEST(Utf8, ReplacementPerMaximalSubpart) {
  // The literals are split because a hex escape would otherwise take the following 'b' as another
  // digit.
  EXPECT_EQ(utf8WithReplacement("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(utf8WithReplacement("\xe2\x82" "x"), "\xef\xbf\xbd" "x");
  EXPECT_EQ(utf8WithReplacement("\xef\xbb\xbfok"), "\xef\xbb\xbfok");
}

TEST(Utf16, ByteOrdersAndMarks) {
  // The explicit length keeps the embedded zero bytes, at which a plain literal would end.
  const auto le = bytesOf(std::string("\xff\xfe[\0A\0", 6));
  EXPECT_EQ(utf16ToUtf8(le, ByteOrder::kBigEndian, true), "[A");
  EXPECT_EQ(utf16ToUtf8(le, ByteOrder::kLittleEndian, false), "\xef\xbb\xbf[A");
  const auto be = bytesOf(std::string("\0[\0A", 4));
  EXPECT_EQ(utf16ToUtf8(be, ByteOrder::kBigEndian, true), "[A");
  // Read in the wrong order, 00 5B becomes U+5B00, a valid character, so nothing is replaced.
  EXPECT_EQ(utf16ToUtf8(be, ByteOrder::kLittleEndian, false), "\xe5\xac\x80\xe4\x84\x80");
  // Surrogate pair, unpaired surrogate and an odd trailing byte.
  const auto pair = bytesOf(std::string("\xd8\x3d\xde\x00\xd8\x00\x00x\x01", 9));
  EXPECT_EQ(utf16ToUtf8(pair, ByteOrder::kBigEndian, false),
            "\xf0\x9f\x98\x80\xef\xbf\xbdx\xef\xbf\xbd");
}

TEST(Utf16, RoundTrip) {
  const std::string text = "a\xc3\xa9\xf0\x9f\x98\x80";
  EXPECT_EQ(utf16UnitsToUtf8(utf8ToUtf16(text)), text);
  // One unit each for the first two characters and a surrogate pair for the third.
  EXPECT_EQ(utf8ToUtf16(text).size(), 4u);
}

}  // namespace
}  // namespace hl
