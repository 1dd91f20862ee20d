/*
 * Turns strings, durations and pointer values into log text. The quoting functions decode UTF-8
 * step by step and copy, escape or hex-dump each piece; the backquoted form hands over to quote()
 * whenever the text can't stand unescaped. Durations are split with integer arithmetic only, so no
 * digit is lost to rounding.
 */
#include "base/format.h"

#include <cstdio>

#include "base/utf.h"

namespace hl {
namespace {

const char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first: 0x1f with 2 digits shifts by 4, then 0, and
// gives "1f". More than 8 digits would shift past the 32-bit value.
void appendHexEscape(std::string& out, char kind, uint32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Whether a decoded code point is printed as itself inside %q.
bool isPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
  if (cp == 0xAD) return false;                // soft hyphen is a format character
  if (cp >= 0x2028 && cp <= 0x2029) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Matches the last two code points of every plane: 0x1FFFE & 0xFFFE is 0xFFFE again.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // non-characters
  return cp <= 0x10FFFF;
}

void appendEscapedRune(std::string& out, char32_t cp) {
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    appendHexEscape(out, 'x', cp, 2);
  } else if (cp <= 0xFFFF) {
    appendHexEscape(out, 'u', cp, 4);
  } else {
    appendHexEscape(out, 'U', cp, 8);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decodeUtf8Step(text, pos);
    if (!step.valid) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(text[pos]), 2);
      // Skips one byte only, so a valid character right after a bad byte is still decoded.
      pos += 1;
      continue;
    }
    if (step.codePoint == '"' || step.codePoint == '\\') {
      out += '\\';
      out += static_cast<char>(step.codePoint);
    } else if (isPrintable(step.codePoint)) {
      out.append(text.substr(pos, step.length));
    } else {
      appendEscapedRune(out, step.codePoint);
    }
    pos += step.length;
  }
  out += '"';
  return out;
}

std::string quoteBackquote(std::string_view text) {
  bool plain = isValidUtf8(text);
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters,
    // forcing "ü" into the quoted form.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '`' || (byte < 0x20 && c != '\t') || byte == 0x7F) plain = false;
  }
  if (!plain) return quote(text);
  std::string out;
  out.reserve(text.size() + 2);
  out += '`';
  out.append(text);
  out += '`';
  return out;
}

namespace {

// Writes `value` scaled down by 10^precision with trailing zeros (and a bare point) removed.
std::string fixedPoint(uint64_t value, int precision) {
  std::string fraction;
  bool significant = false;
  // Takes digits from the right and drops zeros until the first other digit: 1050 with precision 3
  // skips 0, keeps 5, then 0, and yields "1.05".
  for (int i = 0; i < precision; ++i) {
    const char digit = static_cast<char>('0' + value % 10);
    value /= 10;
    if (digit != '0') significant = true;
    if (significant) fraction.insert(fraction.begin(), digit);
  }
  std::string out = std::to_string(value);
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds duration) {
  const int64_t raw = duration.count();
  // Without this, zero would come out as "0ns".
  if (raw == 0) return "0s";
  const bool negative = raw < 0;
  // Negating through unsigned arithmetic keeps INT64_MIN well defined.
  const uint64_t ns = negative ? 0 - static_cast<uint64_t>(raw) : static_cast<uint64_t>(raw);
  std::string out = negative ? "-" : "";
  if (ns < 1000) return out + std::to_string(ns) + "ns";
  if (ns < 1000'000) return out + fixedPoint(ns, 3) + "µs";
  if (ns < 1000'000'000) return out + fixedPoint(ns, 6) + "ms";
  const uint64_t totalSeconds = ns / 1000'000'000;
  const uint64_t hours = totalSeconds / 3600;
  const uint64_t minutes = totalSeconds / 60 % 60;
  // The remainder within the minute keeps its fraction: 83.456s leaves 23.456s after one minute.
  const uint64_t secondsNs = ns % 60'000'000'000;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are still written once there are hours, as in "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + fixedPoint(secondsNs, 9) + "s";
}

std::string pointerText(uint64_t value) {
  // Sixteen digits and the terminator.
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llX", static_cast<unsigned long long>(value));
  return buffer;
}

}  // namespace hl
