#include "platform/linux/linux_os_version.h"

#include <sys/utsname.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace hl {
namespace {

// PRODUCT_PROFESSIONAL: a desktop edition, never counted as Server Core.
constexpr uint32_t kProductProfessional = 0x30;

}  // namespace

OsVersionInfo versionFromKernelRelease(std::string_view release) {
  std::array<uint32_t, 3> parts{};
  size_t at = 0;
  for (size_t part = 0; part < parts.size(); ++part) {
    if (part > 0) {
      if (at >= release.size() || release[at] != '.') break;
      ++at;
    }
    uint64_t value = 0;
    size_t digits = 0;
    while (at < release.size() && release[at] >= '0' && release[at] <= '9' && digits <= 10) {
      value = value * 10 + static_cast<uint64_t>(release[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 10 || value > UINT32_MAX) break;
    parts[part] = static_cast<uint32_t>(value);
  }
  return OsVersionInfo{parts[0], parts[1], parts[2], ProductType::kWorkstation,
                       kProductProfessional};
}

OsVersionInfo LinuxOsVersion::rtlGetVersion() {
  utsname names{};
  if (::uname(&names) != 0) return versionFromKernelRelease("");
  // The field is NUL-terminated by the kernel; strnlen keeps the read inside it regardless.
  return versionFromKernelRelease(
      std::string_view(names.release, strnlen(names.release, sizeof names.release)));
}

}  // namespace hl
