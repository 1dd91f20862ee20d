// The running system's version through ntdll's RtlGetVersion, which, unlike GetVersionEx, is not
// shaped by the program's compatibility manifest, and its product through GetProductInfo.
#pragma once

#include "platform/os_version.h"

namespace hl {

class WindowsOsVersion final : public OsVersion {
 public:
  // Where ntdll lacks RtlGetVersion (it never does on the systems this build targets), the
  // version is 0.0.0 and the product 0, which no caller mistakes for a known system.
  OsVersionInfo rtlGetVersion() override;
};

}  // namespace hl
