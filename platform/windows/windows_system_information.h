// The kernel's system information query, NtQuerySystemInformation of ntdll, found by name since
// the import libraries do not offer it.
#pragma once

#include <cstdint>

#include "platform/system_information.h"

namespace hl {

// SystemModuleInformation's answer as the documentation lays it out for 64-bit Windows (the MinGW
// headers lack it). The caller reads these bytes itself; the layout is asserted here so that the
// offsets it reads stay the system's.
struct RtlProcessModuleInformation {
  void* section;
  void* mappedBase;
  void* imageBase;
  uint32_t imageSize;
  uint32_t flags;
  uint16_t loadOrderIndex;
  uint16_t initOrderIndex;
  uint16_t loadCount;
  uint16_t offsetToFileName;
  char fullPathName[256];
};

struct RtlProcessModules {
  uint32_t numberOfModules;
  RtlProcessModuleInformation modules[1];
};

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
