// The system's version, name resolution, connectivity and service context through the real calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

// The folder of this test program, where the build puts service_probe.exe beside it.
std::wstring programFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::wstring full(path, length);
  return full.substr(0, full.find_last_of(L'\\') + 1);
}

// Runs service_probe.exe as a service of its own and returns the line it wrote: what the service
// context reports inside a service.
std::string probeAsService() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring id = std::to_wstring(GetCurrentProcessId());
  const std::wstring output = std::wstring(temp) + L"hl-service-probe-" + id + L".txt";
  DeleteFileW(output.c_str());
  const std::wstring command = L"\"" + programFolder() + L"service_probe.exe\" \"" + output + L"\"";
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!manager) return "OpenSCManager failed: " + std::to_string(GetLastError());
  const SC_HANDLE service = CreateServiceW(
      manager, (L"hl-test-probe-" + id).c_str(), L"probe", SERVICE_START | SERVICE_QUERY_STATUS | DELETE,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, command.c_str(),
      nullptr, nullptr, nullptr, nullptr, nullptr);
  std::string line = "CreateService failed: " + std::to_string(GetLastError());
  if (service) {
    line = "StartService failed: " + std::to_string(GetLastError());
    if (StartServiceW(service, 0, nullptr)) {
      // The probe stops itself once it has written its line; a hung probe is given 20 s.
      SERVICE_STATUS status{};
      for (int i = 0; i < 400 && QueryServiceStatus(service, &status) &&
                      status.dwCurrentState != SERVICE_STOPPED;
           ++i) {
        Sleep(50);
      }
      line = "no output";
      if (FILE* file = _wfopen(output.c_str(), L"rb")) {
        char buffer[128];
        line.assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
        std::fclose(file);
      }
    }
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  DeleteFileW(output.c_str());
  return line;
}

TEST(WindowsServiceContext, AProcessTheServiceManagerStartedIsAService) {
  const std::string line = probeAsService();
  if (runningUnderWine()) {
    // The start reason query is a stub there; the probe leaves it out.
    EXPECT_EQ(line, "service=1 reason=none");
  } else {
    EXPECT_EQ(line, "service=1 reason=" + std::to_string(kServiceStartReasonDemand));
  }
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
