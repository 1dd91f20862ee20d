// The system's version, name resolution, connectivity and service context through the real calls.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/windows/under_wine.h"
#include "platform/windows/windows_name_resolver.h"
#include "platform/windows/windows_os_version.h"
#include "platform/windows/windows_service_context.h"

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

TEST(WindowsNameResolver, AddressLiteralsAndLocalhost) {
  WindowsNameResolver names;
  struct Case {
    const char* host;
    const char* first;
    uint32_t scope;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", 0},
      {"2001:db8::1", "2001:db8::1", 0},
      {"fe80::1%3", "fe80::1", 3},
      {"localhost", "127.0.0.1", 0},
  };
  for (const Case& c : cases) {
    const auto found = names.getAddrInfo(c.host);
    ASSERT_TRUE(found) << c.host << ": " << found.error().message();
    ASSERT_FALSE(found->empty()) << c.host;
    EXPECT_EQ(found->front().address.text(), c.first) << c.host;
    EXPECT_EQ(found->front().scopeId, c.scope) << c.host;
  }
}

TEST(WindowsNameResolver, FailuresKeepTheirWinsockCode) {
  WindowsNameResolver names;
  for (const std::string& host : {std::string("no-such-host.invalid"),
                                 std::string("localhost\0.invalid", 18)}) {
    const auto found = names.getAddrInfo(host);
    ASSERT_FALSE(found) << host;
    EXPECT_EQ(found.error().code(), win::kWsaHostNotFound) << found.error().message();
  }
}

TEST(WindowsNameResolver, ConnectivityIsWinInetsAnswer) {
  const HMODULE wininet = LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(wininet, nullptr);
  using ConnectedState = BOOL(WINAPI*)(DWORD*, DWORD);
  const auto direct = reinterpret_cast<ConnectedState>(
      reinterpret_cast<void*>(GetProcAddress(wininet, "InternetGetConnectedState")));
  ASSERT_NE(direct, nullptr);
  DWORD flags = 0;
  const bool expected = direct(&flags, 0) != 0;
  FreeLibrary(wininet);
  EXPECT_EQ(WindowsNameResolver().internetConnected(), expected);
}

TEST(WindowsServiceContext, AConsoleProgramIsNoService) {
  EXPECT_FALSE(WindowsServiceContext().runningAsService());
}

TEST(WindowsServiceContext, WithoutAServiceStatusHandleTheStartReasonIsRefused) {
  if (runningUnderWine()) {
    GTEST_SKIP() << "QueryServiceDynamicInformation is an unimplemented stub under Wine";
  }
  const Result<uint32_t> reason = WindowsServiceContext().serviceStartReason();
  ASSERT_FALSE(reason);
  EXPECT_NE(reason.error().code(), win::kProcNotFound) << reason.error().message();
}

}  // namespace
}  // namespace hl
