// The process token's privileges (GetTokenInformation, LookupPrivilegeName,
// AdjustTokenPrivileges).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hl {

inline constexpr uint32_t kSePrivilegeEnabled = 0x2;
inline constexpr uint32_t kSePrivilegeRemoved = 0x4;

struct LuidAndAttributes {
  uint64_t luid = 0;
  uint32_t attributes = 0;
};

// TOKEN_PRIVILEGES as the system lays it out: a 4-byte count, then 12-byte entries (8-byte LUID,
// 4-byte attributes).
inline constexpr size_t kTokenPrivilegesHeader = 4;
inline constexpr size_t kLuidAndAttributesSize = 12;

class ProcessToken {
 public:
  virtual ~ProcessToken() = default;
  // GetTokenInformation(TokenPrivileges) without a buffer: the bytes the answer needs (0 when the
  // system gives no size).
  virtual uint32_t tokenPrivilegesSize() = 0;
  // GetTokenInformation(TokenPrivileges) with a buffer of `size` bytes: the bytes written.
  virtual Result<std::vector<uint8_t>> tokenPrivileges(uint32_t size) = 0;
  // LookupPrivilegeValue on the local system.
  virtual Result<uint64_t> lookupPrivilegeValue(std::string_view name) = 0;
  virtual Error adjustTokenPrivileges(std::span<const LuidAndAttributes> privileges) = 0;
};

}  // namespace hl
