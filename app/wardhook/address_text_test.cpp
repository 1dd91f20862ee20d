/*
 * Pins the edge cases of the address and text helpers: unknown and unset families, leading zeros,
 * unpaired surrogates and letters outside ASCII.
 */
#include "app/wardhook/address_text.h"

#include <gtest/gtest.h>

#include "platform/iphelper.h"

namespace hl::wardhook {
namespace {

// The parse result is dereferenced directly, so the text must be a valid address.
inet_address v4(const char* text) { return inet_address::from(*IpAddress::parseV4(text)); }
inet_address v6(const char* text) { return inet_address::from(*IpAddress::parseV6(text, false)); }

TEST(FormatAddress, PrintsIpv4DottedAndEveryOtherFamilyAsIpv6) {
  EXPECT_EQ(format_address(v4("192.168.1.10")), "192.168.1.10");
  EXPECT_EQ(format_address(v6("2606:4700:4700::1111")), "2606:4700:4700::1111");
  EXPECT_EQ(format_address(inet_address{}), "::");
  inet_address odd = v4("1.2.3.4");
  odd.family = 99;  // neither family: its bytes are read as IPv6
  // Bytes 01 02 03 04 form the groups 0102 and 0304, and the zero bytes after them shorten to
  // "::".
  EXPECT_EQ(format_address(odd), "102:304::");
}

TEST(FormatHwAddress, TwelveUpperCaseDigits) {
  // 0x00, 0x0a and 0x01 show that a leading zero digit is kept.
  const std::array<uint8_t, 6> mac = {0x00, 0x0a, 0xBC, 0x01, 0xff, 0x10};
  EXPECT_EQ(format_hw_address(mac), "000ABC01FF10");
}

TEST(SameAddress, NeedsTheSameKnownFamily) {
  // The last row has only zero bytes on both sides, so the family alone tells them apart.
  struct Case {
    inet_address a, b;
    bool equal;
  } cases[] = {
      {v4("10.0.0.1"), v4("10.0.0.1"), true},
      {v4("10.0.0.1"), v4("10.0.0.2"), false},
      {v6("fd00::1"), v6("fd00::1"), true},
      {v6("fd00::1"), v6("fd00::2"), false},
      {inet_address{}, inet_address{}, false},  // unset addresses never compare equal
      {v4("0.0.0.0"), v6("::"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_address(c.a, c.b), c.equal) << format_address(c.a) << " " << format_address(c.b);
  }
}

TEST(Utf16ToUtf8, RejectsUnpairedSurrogates) {
  EXPECT_EQ(utf16_to_utf8(u"Ethernet \u00e9\U0001F600"), "Ethernet \u00e9\U0001F600");
  // A high surrogate at the end of the text fails, and so does a low one with no high one before
  // it.
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), std::nullopt);
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xDC00)) + u"a"), std::nullopt);
}

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower(u"C:\\Program Files\\ÉCOLE\\Привет\\App.EXE"),
            u"c:\\program files\\École\\Привет\\app.exe");
}

}  // namespace
}  // namespace hl::wardhook
