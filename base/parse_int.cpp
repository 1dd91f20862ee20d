/*
 * Parses decimal text into 64-bit integers by way of one unsigned digit loop. The public functions
 * choose the largest magnitude allowed, and the signed one also strips and reapplies the sign.
 */
#include "base/parse_int.h"

#include <limits>
#include <string>

#include "base/format.h"

namespace hl {
namespace {

Error syntaxError(std::string_view text) {
  return Error::text("parsing " + quote(text) + ": invalid syntax");
}

Error rangeError(std::string_view text) {
  return Error::text("parsing " + quote(text) + ": value out of range");
}

// Parses digits only; `limit` is the largest magnitude accepted.
Result<uint64_t> parseMagnitude(std::string_view whole, std::string_view digits, uint64_t limit) {
  if (digits.empty()) return syntaxError(whole);
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntaxError(whole);
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying: with limit 255 and value 25, digit 5 passes (250 / 10 = 25) but 6
    // does not (249 / 10 = 24). The loop goes on, so a later bad character still reports a syntax
    // error.
    if (value > (limit - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return rangeError(whole);
  return value;
}

}  // namespace

Result<int64_t> parseInt64(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  const bool signedText = !text.empty() && (text[0] == '-' || text[0] == '+');
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  auto magnitude = parseMagnitude(text, text.substr(signedText ? 1 : 0), limit);
  if (!magnitude) return magnitude.error();
  // Negating while unsigned lets the magnitude 2^63 become INT64_MIN without signed overflow.
  if (negative) return static_cast<int64_t>(0 - *magnitude);
  return static_cast<int64_t>(*magnitude);
}

Result<uint64_t> parseUnsigned(std::string_view text, unsigned bits) {
  // Shifting a 64-bit value by 64 is undefined, so full width is handled apart.
  const uint64_t limit = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  return parseMagnitude(text, text, limit);
}

}  // namespace hl
