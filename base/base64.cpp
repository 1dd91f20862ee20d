/*
 * Converts between bytes and padded base64 text, moving each group of three bytes or four
 * characters through one 24-bit value. The decoder is strict: a space, a missing pad or data after
 * the padding ends it with an error, and the bytes decoded so far are dropped.
 */
#include "base/base64.h"

namespace hl {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error badByte(size_t offset) {
  return Error::text("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

Result<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t block = 0; block < text.size(); block += 4) {
    uint32_t bits = 0;
    size_t padding = 0;
    for (size_t i = 0; i < 4; ++i) {
      const size_t offset = block + i;
      if (offset >= text.size()) return badByte(text.size());  // a block is cut short
      const char c = text[offset];
      if (c == '=') {
        // Padding may only close the last block, after at least two data characters.
        if (i < 2 || block + 4 != text.size()) return badByte(offset);
        // A pad in third place needs another in fourth, so "Zm=v" fails at offset 2, the pad. The
        // check above has shown that the block is complete, which keeps this read in range.
        if (i == 2 && text[block + 3] != '=') return badByte(offset);
        ++padding;
        // Zero bits take the pad's place so that the shifts below fit every block: "Zg==" gives
        // 0x660000, and only 0x66 is output.
        bits <<= 6;
        continue;
      }
      if (padding > 0) return badByte(offset);
      const int value = sextet(c);
      if (value < 0) return badByte(offset);
      bits = bits << 6 | static_cast<uint32_t>(value);
    }
    out.push_back(static_cast<uint8_t>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<uint8_t>(bits >> 8));
    if (padding < 1) out.push_back(static_cast<uint8_t>(bits));
  }
  return out;
}

std::string encodeBase64(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    const uint32_t remaining = static_cast<uint32_t>(size - i);
    uint32_t bits = static_cast<uint32_t>(data[i]) << 16;
    // Bytes past the end count as zero bits: "f" gives 0x660000, written as "Zg==".
    if (remaining > 1) bits |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (remaining > 2) bits |= data[i + 2];
    out += kAlphabet[bits >> 18 & 63];
    out += kAlphabet[bits >> 12 & 63];
    out += remaining > 1 ? kAlphabet[bits >> 6 & 63] : '=';
    out += remaining > 2 ? kAlphabet[bits & 63] : '=';
  }
  return out;
}

}  // namespace hl
