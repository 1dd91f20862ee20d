// Name resolution and connectivity through GetAddrInfoW and WinINet.
#include "platform/windows/windows_name_resolver.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/windows/system_function.h"
#include "platform/windows/under_wine.h"

namespace hl {
namespace {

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
  };
  for (const Case& c : cases) {
    const auto found = names.getAddrInfo(c.host);
    ASSERT_TRUE(found) << c.host << ": " << found.error().message();
    ASSERT_FALSE(found->empty()) << c.host;
    EXPECT_EQ(found->front().address.text(), c.first) << c.host;
    EXPECT_EQ(found->front().scopeId, c.scope) << c.host;
  }
  // Windows answers ::1 first where IPv6 is on, Wine 127.0.0.1 alone.
  const auto local = names.getAddrInfo("localhost");
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_FALSE(local->empty());
  for (const auto& answer : *local) {
    const std::string text = answer.address.text();
    EXPECT_TRUE(text == "127.0.0.1" || text == "::1") << text;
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
  const auto direct = functionIn<ConnectedState>(wininet, "InternetGetConnectedState");
  ASSERT_NE(direct, nullptr);
  DWORD flags = 0;
  const bool expected = direct(&flags, 0) != 0;
  FreeLibrary(wininet);
  EXPECT_EQ(WindowsNameResolver().internetConnected(), expected);
}

}  // namespace
}  // namespace hl
