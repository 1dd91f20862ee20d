/*
 * Converts between UTF-8 and UTF-16, putting U+FFFD where the input is malformed instead of
 * failing. The UTF-8 readers all advance by the length decodeUtf8Step returns, which is at least 1
 * even for invalid input, so their loops end. The UTF-16 readers go through utf16UnitsToUtf8,
 * which joins surrogate pairs and writes with appendUtf8.
 */
#include "base/utf.h"

namespace hl {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool isSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

}  // namespace

Utf8Step decodeUtf8Step(std::string_view text, size_t pos) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(pos);
  if (lead < 0x80) return {true, lead, 1};
  size_t need;
  char32_t cp;
  // The valid range of the second byte narrows for E0, ED, F0 and F4 so that overlong forms,
  // surrogates and values above U+10FFFF are rejected at the earliest byte.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms. They fall to the last
  // branch with stray continuation bytes (80 to BF) and F5 to FF, each invalid on its own.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {false, 0, 1};
  }
  for (size_t i = 1; i <= need; ++i) {
    // On failure the length is i, the bytes accepted so far, so the offending byte is not consumed
    // and decoding resumes at it: E2 82 78 gives an invalid step of 2, then 'x'.
    if (pos + i >= text.size()) return {false, 0, i};
    const unsigned char byte = at(pos + i);
    const bool inRange = i == 1 ? (byte >= low && byte <= high) : isContinuation(byte);
    if (!inRange) return {false, 0, i};
    // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = U+00E9.
    cp = (cp << 6) | (byte & 0x3F);
  }
  return {true, cp, need + 1};
}

bool isValidUtf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decodeUtf8Step(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || isSurrogate(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8WithReplacement(std::string_view bytes) {
  std::string out;
  // Only a starting size: a single invalid byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    const Utf8Step step = decodeUtf8Step(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      appendUtf8(out, kReplacement);
    }
    pos += step.length;
  }
  return out;
}

std::string utf16UnitsToUtf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // U+1F600.
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      // A lone surrogate consumes just its own unit, so a high one followed by an ordinary
      // character doesn't swallow that character.
      appendUtf8(out, isSurrogate(unit) ? kReplacement : unit);
    }
  }
  return out;
}

std::string utf16ToUtf8(std::span<const uint8_t> bytes, ByteOrder order, bool honourByteOrderMark) {
  size_t start = 0;
  if (honourByteOrderMark && bytes.size() >= 2) {
    if (bytes[0] == 0xFE && bytes[1] == 0xFF) {
      order = ByteOrder::kBigEndian, start = 2;
    } else if (bytes[0] == 0xFF && bytes[1] == 0xFE) {
      order = ByteOrder::kLittleEndian, start = 2;
    }
  }
  std::u16string units;
  units.reserve((bytes.size() - start) / 2);
  // Stops before an unpaired last byte, which is accounted for after the conversion.
  for (size_t i = start; i + 1 < bytes.size(); i += 2) {
    const uint8_t first = bytes[i], second = bytes[i + 1];
    units += order == ByteOrder::kBigEndian ? static_cast<char16_t>(first << 8 | second)
                                            : static_cast<char16_t>(second << 8 | first);
  }
  std::string out = utf16UnitsToUtf8(units);
  if ((bytes.size() - start) % 2 != 0) appendUtf8(out, kReplacement);
  return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: no step yields more units than it consumes bytes, and two units come
  // only from four bytes.
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decodeUtf8Step(text, pos);
    const char32_t cp = step.valid ? step.codePoint : kReplacement;
    if (cp >= 0x10000) {
      // The reverse of the pairing above: U+1F600 leaves 0xF600, whose high ten bits are 0x3D and
      // low ten 0x200, giving D83D DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    pos += step.length;
  }
  return out;
}

}  // namespace hl
