// The ports whose Linux answer is fixed or read from one system call.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "platform/linux/linux_dpapi.h"
#include "platform/linux/linux_os_version.h"
#include "platform/linux/linux_service_context.h"

namespace hl {
namespace {

TEST(LinuxDpapi, RefusesEveryBlobAsUnsupported) {
  const std::vector<uint8_t> blob = {0x01, 0x00, 0x00, 0x00, 0xd0, 0x8c, 0x9d, 0xdf};
  // The empty input shows that the refusal does not depend on there being data.
  for (std::span<const uint8_t> input :
       {std::span<const uint8_t>(blob), std::span<const uint8_t>()}) {
    auto plain = LinuxDpapi().unprotect(input);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().hasCode(win::kNotSupported));
    EXPECT_EQ(plain.error().message(),
              "encrypted configuration files can be read only on Windows: The request is not "
              "supported.");
  }
}

TEST(LinuxServiceContext, IsNoServiceAndHasNoStartReason) {
  LinuxServiceContext context;
  EXPECT_FALSE(context.runningAsService());
  auto reason = context.serviceStartReason();
  ASSERT_FALSE(reason);
  EXPECT_EQ(reason.error().code(), win::kInvalidHandle);
}

TEST(LinuxOsVersion, KernelReleaseNumbers) {
  // Up to three numbers are taken, and a missing part is 0. In "6.rc1" the minor part has no
  // digits, so it is 0. 4294967295 is the largest 32-bit value; one more zeroes that part and also
  // the build, although ".1" alone would parse. Leading zeros count as digits, so "000000000001"
  // is refused for its length despite its value of 1.
  struct Case {
    const char* release;
    uint32_t major, minor, build;
  } cases[] = {
      {"6.1.55-amd64", 6, 1, 55},
      {"6.18.44-fc-v2633", 6, 18, 44},
      {"5.15.0-91-generic", 5, 15, 0},
      {"4.19", 4, 19, 0},
      {"6.8.0.1-extra", 6, 8, 0},
      {"7", 7, 0, 0},
      {"6.rc1", 6, 0, 0},
      {"6.4294967295.1", 6, 4294967295u, 1},
      {"6.4294967296.1", 6, 0, 0},            // past 32 bits: that part and the rest are 0
      {"6.00000000000000000001.1", 6, 0, 0},  // too many digits to be a version
      {"6.000000000001.1", 6, 0, 0},
      {"", 0, 0, 0},
      {"-6.1", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    const OsVersionInfo info = versionFromKernelRelease(c.release);
    EXPECT_EQ(info.major, c.major);
    EXPECT_EQ(info.minor, c.minor);
    EXPECT_EQ(info.build, c.build);
    // The product fields do not come from the release text, so they hold even for an empty one.
    EXPECT_EQ(info.productType, ProductType::kWorkstation);
    EXPECT_EQ(info.productInfo, 0x30u);
  }
}

TEST(LinuxOsVersion, ReadsTheRunningKernel) {
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  // The expected numbers come from the same parser, so this test shows only that the running
  // kernel's release is what gets parsed; the table above covers the parsing.
  const OsVersionInfo expected = versionFromKernelRelease(names.release);
  const OsVersionInfo info = LinuxOsVersion().rtlGetVersion();
  EXPECT_NE(info.major, 0u);  // every kernel release starts with its major number
  EXPECT_EQ(info.major, expected.major);
  EXPECT_EQ(info.minor, expected.minor);
  EXPECT_EQ(info.build, expected.build);
}

}  // namespace
}  // namespace hl
