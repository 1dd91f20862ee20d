// UTF-8 validation and decoding, UTF-16 decoding of byte streams.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hl {

struct Utf8Step {
  bool valid;          // false: the byte at the position starts no valid sequence
  char32_t codePoint;  // the decoded code point when valid
  size_t length;       // bytes of the valid sequence, or of the maximal invalid subpart
};

// Decodes the sequence starting at `pos` (which must be < text.size()). Overlong forms,
// surrogates and code points above U+10FFFF are invalid.
Utf8Step decodeUtf8Step(std::string_view text, size_t pos);

bool isValidUtf8(std::string_view text);

// The text with every maximal invalid subpart replaced by U+FFFD.
std::string utf8WithReplacement(std::string_view bytes);

void appendUtf8(std::string& out, char32_t codePoint);

enum class ByteOrder { kBigEndian, kLittleEndian };

// Decodes UTF-16 in the given order into UTF-8; unpaired surrogates and a trailing odd byte
// become U+FFFD. With `honourByteOrderMark`, a leading mark of either order selects the order and
// is dropped; otherwise a leading mark is decoded like any character.
std::string utf16ToUtf8(std::span<const uint8_t> bytes, ByteOrder order, bool honourByteOrderMark);

// UTF-8 text (invalid parts replaced) as UTF-16 code units.
std::u16string utf8ToUtf16(std::string_view text);
// UTF-16 code units as UTF-8 (unpaired surrogates replaced).
std::string utf16UnitsToUtf8(std::u16string_view units);

}  // namespace hl
