/*
 * Turns address text into bytes and bytes back into canonical text, and clears the host bits of
 * prefixes. Parsing picks the family by the presence of a colon, and IPv6 parsing hands a dotted
 * tail to the same routine that reads plain IPv4. Both families share one sixteen-byte array, of
 * which IPv4 fills the first four bytes. Malformed text gives an empty optional, without a reason.
 */
#include "base/ip.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace hl {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 4>> parseDotted(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t field = 0, pos = 0;
  while (true) {
    // Reached with four fields filled only after a further dot, as in "1.2.3.4." or "1.2.3.4.5".
    if (field == 4) return std::nullopt;
    size_t digits = 0;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A lone "0" passes; "01" fails here at its second digit.
      if (digits == 1 && value == 0) return std::nullopt;  // leading zero
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      // Checked at each digit, so a long run of digits cannot overflow `value`.
      if (value > 255) return std::nullopt;
      ++digits, ++pos;
    }
    if (digits == 0) return std::nullopt;
    out[field++] = static_cast<uint8_t>(value);
    if (pos == text.size()) break;
    if (text[pos] != '.') return std::nullopt;
    ++pos;
  }
  if (field != 4) return std::nullopt;
  return out;
}

}  // namespace

IpAddress IpAddress::v4(std::array<uint8_t, 4> bytes) {
  IpAddress a;
  a.family_ = IpFamily::kV4;
  // The other twelve bytes stay zero, which the defaulted operator== relies on because it compares
  // all sixteen.
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

IpAddress IpAddress::v6(const std::array<uint8_t, 16>& bytes, std::string zone) {
  IpAddress a;
  a.family_ = IpFamily::kV6;
  a.bytes_ = bytes;
  a.zone_ = std::move(zone);
  return a;
}

std::optional<IpAddress> IpAddress::parseV4(std::string_view text) {
  auto bytes = parseDotted(text);
  if (!bytes) return std::nullopt;
  return v4(*bytes);
}

std::optional<IpAddress> IpAddress::parseV6(std::string_view text, bool allowZone) {
  std::string zone;
  // The zone is cut off first, so the group loop sees address text alone.
  if (const size_t percent = text.find('%'); percent != std::string_view::npos) {
    zone = std::string(text.substr(percent + 1));
    if (!allowZone || zone.empty()) return std::nullopt;
    text = text.substr(0, percent);
  }
  std::array<uint8_t, 16> bytes{};
  int ellipsis = -1;  // byte index where "::" stands
  size_t out = 0, pos = 0;
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    ellipsis = 0;
    pos = 2;
    if (pos == text.size()) return v6(bytes, std::move(zone));
  }
  while (pos < text.size()) {
    // Eight groups are already stored and more text follows, as in "1:2:3:4:5:6:7:8:9".
    if (out == 16) return std::nullopt;
    size_t digits = 0;
    unsigned value = 0;
    while (pos + digits < text.size() && hexValue(text[pos + digits]) >= 0) {
      value = value << 4 | static_cast<unsigned>(hexValue(text[pos + digits]));
      if (++digits > 4) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    // The digits just read as hex are dropped here; parseDotted reads the field again from `pos`
    // as decimal.
    if (pos + digits < text.size() && text[pos + digits] == '.') {
      // A dotted IPv4 tail fills the last four bytes.
      if (out > 12) return std::nullopt;
      auto tail = parseDotted(text.substr(pos));
      if (!tail) return std::nullopt;
      std::copy(tail->begin(), tail->end(), bytes.begin() + static_cast<long>(out));
      out += 4;
      pos = text.size();
      break;
    }
    bytes[out++] = static_cast<uint8_t>(value >> 8);
    bytes[out++] = static_cast<uint8_t>(value);
    pos += digits;
    if (pos == text.size()) break;
    if (text[pos] != ':') return std::nullopt;
    ++pos;
    if (pos < text.size() && text[pos] == ':') {
      // A second "::" would leave the lengths of the two gaps ambiguous.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(out);
      ++pos;
      if (pos == text.size()) break;
    } else if (pos == text.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  if (ellipsis >= 0) {
    if (out == 16) return std::nullopt;  // "::" must stand for at least one group
    // The groups after "::" move to the end; the gap they leave is zeros.
    const auto start = static_cast<size_t>(ellipsis);
    // For "1::2", `start` is 2 and `out` is 4, so two bytes move from index 2 to 14 and bytes 2 to
    // 13 are then zeroed.
    const size_t tail = out - start;
    // Source and destination can overlap when many groups follow the gap, hence memmove.
    std::memmove(bytes.data() + 16 - tail, bytes.data() + start, tail);
    std::fill(bytes.begin() + static_cast<long>(start), bytes.begin() + static_cast<long>(16 - tail), 0);
  } else if (out != 16) {
    return std::nullopt;
  }
  return v6(bytes, std::move(zone));
}

std::optional<IpAddress> IpAddress::parse(std::string_view text, bool allowZone) {
  if (text.find(':') != std::string_view::npos) return parseV6(text, allowZone);
  return parseV4(text);
}

IpAddress IpAddress::withoutZone() const {
  IpAddress copy = *this;
  copy.zone_.clear();
  return copy;
}

bool IpAddress::isV4Mapped() const {
  if (!isV6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

IpAddress IpAddress::unmapped() const {
  if (!isV4Mapped()) return *this;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IpAddress::isUnspecified() const {
  // size() limits the check to the bytes of the family; a zone has no influence.
  for (size_t i = 0; i < size(); ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

std::string IpAddress::text() const {
  char buffer[64];
  if (isV4()) {
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", bytes_[0], bytes_[1], bytes_[2],
                  bytes_[3]);
    return buffer;
  }
  std::string out;
  if (isV4Mapped()) {
    std::snprintf(buffer, sizeof buffer, "::ffff:%u.%u.%u.%u", bytes_[12], bytes_[13],
                  bytes_[14], bytes_[15]);
    out = buffer;
  } else {
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
    // RFC 5952: the longest run of two or more zero groups (the first on a tie) becomes "::".
    int bestStart = -1, bestLength = 1;
    // `bestLength` starts at 1 and only a strictly longer run replaces it, so a single zero group
    // is written as 0 and the first of equal runs wins. In 2001:db8:0:0:1:0:0:1 the run at group 2
    // is kept over the one at group 5.
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      if (j - i > bestLength) bestStart = i, bestLength = j - i;
      i = j == i ? i + 1 : j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        // Skips the rest of the run; the loop's own increment covers its last group.
        i += bestLength - 1;
        continue;
      }
      // "::" already ends in a colon, so the group after it gets no separator.
      if (!out.empty() && out.back() != ':') out += ':';
      std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
      out += buffer;
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::string IpPrefix::text() const { return address.text() + "/" + std::to_string(bits); }

IpPrefix IpPrefix::masked() const {
  std::array<uint8_t, 16> bytes{};
  const size_t size = address.size();
  for (size_t i = 0; i < size; ++i) {
    const int keep = std::clamp(static_cast<int>(bits) - static_cast<int>(i * 8), 0, 8);
    // The low byte of the shifted constant is the mask: keeping 1 bit gives 0x7F80, so 0x80, and
    // 255 becomes 128.
    bytes[i] = static_cast<uint8_t>(address.bytes()[i] & (0xFF00 >> keep));
  }
  const IpAddress cleared =
      address.isV4() ? IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}) : IpAddress::v6(bytes);
  return IpPrefix{cleared, bits};
}

}  // namespace hl
