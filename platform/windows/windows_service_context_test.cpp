// The service context, in a console program and inside a service of the test's own.
#include "platform/windows/windows_service_context.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/windows/under_wine.h"

namespace hl {
namespace {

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
