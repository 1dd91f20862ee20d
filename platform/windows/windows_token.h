// The privileges of this process's token.
#pragma once

#include "platform/token.h"

namespace hl {

class WindowsToken final : public ProcessToken {
 public:
  uint32_t tokenPrivilegesSize() override;
  Result<std::vector<uint8_t>> tokenPrivileges(uint32_t size) override;
  Result<uint64_t> lookupPrivilegeValue(std::string_view name) override;
  // ERROR_NOT_ALL_ASSIGNED when the system changed only some of the entries.
  Error adjustTokenPrivileges(std::span<const LuidAndAttributes> privileges) override;
};

}  // namespace hl
