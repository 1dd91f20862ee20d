// The running system's version on Linux: the kernel release from uname(2) as major.minor.build
// ("6.1.55-amd64" is 6.1.55), a workstation product type and a product number that is no Server
// Core edition, since no Linux host runs a Windows Server Core.
#pragma once

#include <string_view>

#include "platform/os_version.h"

namespace hl {

// The version numbers leading a kernel release text; parts that are missing or not plain decimal
// numbers fitting 32 bits read as 0, and so does everything after the first part that fails.
OsVersionInfo versionFromKernelRelease(std::string_view release);

class LinuxOsVersion final : public OsVersion {
 public:
  OsVersionInfo rtlGetVersion() override;
};

}  // namespace hl
