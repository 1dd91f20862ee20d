// GUIDs and the system's source of new random ones (CoCreateGuid).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/error.h"

namespace hl {

// A GUID as Windows lays it out in memory: Data1 (4 bytes), Data2 and Data3 (2 bytes each), all
// little-endian, then the 8 bytes of Data4.
struct Guid {
  std::array<uint8_t, 16> bytes{};

  bool isZero() const { return *this == Guid{}; }
  friend auto operator<=>(const Guid&, const Guid&) = default;
};

// The registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
inline std::string guidText(const Guid& guid) {
  const auto& b = guid.bytes;
  char text[39];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3],
                b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

class GuidSource {
 public:
  virtual ~GuidSource() = default;
  // CoCreateGuid: a new GUID on every call. Does not block; thread-safe.
  virtual Result<Guid> create() = 0;
};

}  // namespace hl
