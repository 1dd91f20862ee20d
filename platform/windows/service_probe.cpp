// A service program for the service context's test: started by the service control manager, it
// writes to the file named by its one argument what the service context reports inside a service,
// "service=<0|1> reason=<start reason bits|error code|none>", and stops.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "platform/windows/under_wine.h"
#include "platform/windows/windows_service_context.h"

namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;
std::wstring outputPath;

DWORD WINAPI control(DWORD, DWORD, void*, void*) { return NO_ERROR; }

void report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  SetServiceStatus(statusHandle, &status);
}

std::string observe() {
  hl::WindowsServiceContext context(statusHandle);
  std::string line = std::string("service=") + (context.runningAsService() ? "1" : "0");
  // Wine's QueryServiceDynamicInformation is a stub that ends the process when called.
  if (hl::runningUnderWine()) return line + " reason=none";
  const hl::Result<uint32_t> reason = context.serviceStartReason();
  if (reason) return line + " reason=" + std::to_string(*reason);
  return line + " reason=error" + std::to_string(reason.error().code().value_or(0));
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  statusHandle = RegisterServiceCtrlHandlerExW(L"", control, nullptr);
  if (!statusHandle) return;
  report(SERVICE_RUNNING);
  const std::string line = observe();
  if (FILE* file = _wfopen(outputPath.c_str(), L"wb")) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
  report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  if (argc == 2) outputPath = argv[1];
  LocalFree(argv);
  if (outputPath.empty()) return 2;
  wchar_t name[] = L"";
  const SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
