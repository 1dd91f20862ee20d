#include "platform/windows/windows_os_version.h"

#include <windows.h>

#include "platform/windows/system_function.h"

namespace hl {
namespace {

// RTL_OSVERSIONINFOEXW has OSVERSIONINFOEXW's layout.
using RtlGetVersionCall = LONG(WINAPI*)(OSVERSIONINFOEXW*);

ProductType productType(BYTE type) {
  switch (type) {
    case VER_NT_DOMAIN_CONTROLLER:
      return ProductType::kDomainController;
    case VER_NT_SERVER:
      return ProductType::kServer;
    default:
      return ProductType::kWorkstation;
  }
}

}  // namespace

OsVersionInfo WindowsOsVersion::rtlGetVersion() {
  OsVersionInfo info{0, 0, 0, ProductType::kWorkstation, 0};
  const auto call = loadedSystemFunction<RtlGetVersionCall>(L"ntdll.dll", "RtlGetVersion");
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (call == nullptr || call(&version) != 0) return info;
  info.major = version.dwMajorVersion;
  info.minor = version.dwMinorVersion;
  info.build = version.dwBuildNumber;
  info.productType = productType(version.wProductType);
  DWORD product = 0;
  if (GetProductInfo(version.dwMajorVersion, version.dwMinorVersion, version.wServicePackMajor,
                     version.wServicePackMinor, &product)) {
    info.productInfo = product;
  }
  return info;
}

}  // namespace hl
