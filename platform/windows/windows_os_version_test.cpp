// The system's version through RtlGetVersion.
#include "platform/windows/windows_os_version.h"

#include <gtest/gtest.h>

#include "platform/windows/under_wine.h"

namespace hl {
namespace {

TEST(WindowsOsVersion, TheVersionIsTheKernelsNotTheManifests) {
  // GetVersionExW is shaped by the program's manifest; the kernel's own numbers come from
  // KUSER_SHARED_DATA, which every process maps at 0x7FFE0000.
  const auto* shared = reinterpret_cast<const volatile uint32_t*>(0x7FFE0000);
  const uint32_t major = shared[0x26C / 4];
  const uint32_t minor = shared[0x270 / 4];
  const OsVersionInfo info = WindowsOsVersion().rtlGetVersion();
  EXPECT_EQ(info.major, major);
  EXPECT_EQ(info.minor, minor);
  EXPECT_NE(info.build, 0u);
  DWORD product = 0;
  ASSERT_TRUE(GetProductInfo(info.major, info.minor, 0, 0, &product));
  EXPECT_EQ(info.productInfo, product);
}

}  // namespace
}  // namespace hl
