// IP addresses and prefixes: strict parsing and canonical text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hl {

enum class IpFamily : uint8_t { kV4, kV6 };

class IpAddress {
 public:
  IpAddress() = default;  // 0.0.0.0
  static IpAddress v4(std::array<uint8_t, 4> bytes);
  static IpAddress v6(const std::array<uint8_t, 16>& bytes, std::string zone = {});

  // Strict dotted decimal: four decimal fields of 0 to 255 without leading zeros.
  static std::optional<IpAddress> parseV4(std::string_view text);
  // IPv6 text with "::" compression and an optional dotted IPv4 tail; with `allowZone`, a
  // non-empty zone after "%" is kept.
  static std::optional<IpAddress> parseV6(std::string_view text, bool allowZone);
  // IPv4 when the text has no colon, IPv6 otherwise.
  static std::optional<IpAddress> parse(std::string_view text, bool allowZone);

  IpFamily family() const { return family_; }
  bool isV4() const { return family_ == IpFamily::kV4; }
  bool isV6() const { return family_ == IpFamily::kV6; }
  // Four bytes for IPv4, sixteen for IPv6.
  const uint8_t* bytes() const { return bytes_.data(); }
  size_t size() const { return isV4() ? 4 : 16; }
  const std::string& zone() const { return zone_; }
  IpAddress withoutZone() const;

  // ::ffff:a.b.c.d
  bool isV4Mapped() const;
  // The IPv4 address of a mapped IPv6 address; the address itself otherwise.
  IpAddress unmapped() const;
  bool isUnspecified() const;

  // Dotted decimal; RFC 5952 for IPv6 (::ffff:a.b.c.d for mapped), "%zone" appended.
  std::string text() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpFamily family_ = IpFamily::kV4;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

struct IpPrefix {
  IpAddress address;  // as written: host bits are kept
  uint8_t bits = 0;

  // The address's canonical text, "/", the length.
  std::string text() const;
  // The prefix with its host bits cleared (and no zone).
  IpPrefix masked() const;
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

}  // namespace hl
