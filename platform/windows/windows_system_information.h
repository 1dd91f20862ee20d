// The kernel's system information query, NtQuerySystemInformation of ntdll, found by name since
// the import libraries do not offer it.
#pragma once

#include <cstdint>

#include "platform/system_information.h"

namespace hl {

class WindowsSystemInformation final : public SystemInformation {
 public:
  WindowsSystemInformation();
  // STATUS_PROCEDURE_NOT_FOUND when ntdll lacks the call; a buffer larger than 4 GiB is offered
  // as 4 GiB.
  uint32_t ntQuerySystemInformation(uint32_t infoClass, std::span<uint8_t> buffer,
                                    uint32_t& returnLength) override;

 private:
  using Query = int32_t(__stdcall*)(uint32_t, void*, uint32_t, uint32_t*);
  Query query_;
};

}  // namespace hl
