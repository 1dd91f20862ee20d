/*
 * Compares the text forms with exact expected strings, mostly from tables of input and output,
 * with the edge cases of each format among them.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace hl {
namespace {

using std::chrono::nanoseconds;

TEST(Format, Quote) {
  // The input is a std::string so that a case can hold a NUL byte, given with its explicit length.
  const struct {
    std::string in, out;
  } cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"grüße", "\"grüße\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Format, QuoteBackquote) {
  EXPECT_EQ(quoteBackquote("echo hi"), "`echo hi`");
  EXPECT_EQ(quoteBackquote("a\tb"), "`a\tb`");
  // From here on, a grave accent, a newline and an invalid byte each force the double-quoted form.
  EXPECT_EQ(quoteBackquote("echo `id`"), R"("echo `id`")");
  EXPECT_EQ(quoteBackquote("line\nbreak"), R"("line\nbreak")");
  EXPECT_EQ(quoteBackquote("bad\xff"), R"("bad\xff")");
  EXPECT_EQ(quoteBackquote("ünï"), "`ünï`");
}

TEST(Format, Duration) {
  using namespace std::chrono_literals;
  // Covers each unit, zero minutes and seconds, and both ends of the range. The minimum's
  // magnitude is one nanosecond more than the maximum's, so it can't be negated as a signed value.
  const struct {
    nanoseconds in;
    const char* out;
  } cases[] = {
      {0ns, "0s"},
      {5ns, "5ns"},
      {1500ns, "1.5µs"},
      {750ms, "750ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {83456ms, "1m23.456s"},
      {4s, "4s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {3723s + 1ns, "1h2m3.000000001s"},
      {-1500ms, "-1.5s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.in), c.out);
}

TEST(Format, Pointer) {
  // Leading zeros are kept, so the width is the same for small values.
  EXPECT_EQ(pointerText(0), "0000000000000000");
  EXPECT_EQ(pointerText(0xABCDEF0123456789ULL), "ABCDEF0123456789");
}

}  // namespace
}  // namespace hl
