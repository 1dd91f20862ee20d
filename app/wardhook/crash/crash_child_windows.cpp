// A program that installs the Windows crash reporter and then meets the crash its argument names,
// or loads a module that does both during its load; crash_reporter_windows_test runs it in a
// folder of its own and reads what it left.
#include <windows.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "app/wardhook/crash/crash_hookup.h"

extern "C" int __cdecl _purecall();

namespace {

void access_violation() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

}  // namespace

// Loads crash_module.dll (beside this program) with the crash it is to meet during its load;
// the module installs the reporter itself. Returns only when the load did not end the process.
int load_crashing_module(const wchar_t* crash) {
  SetEnvironmentVariableW(L"CRASH_DURING_LOAD", crash);
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring module(path, length);
  module.replace(module.find_last_of(L'\\') + 1, std::wstring::npos, L"crash_module.dll");
  if (LoadLibraryExW(module.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) == nullptr) {
    std::fprintf(stderr, "load failed: %lu\n", GetLastError());
    return 4;
  }
  std::fputs("loaded\n", stderr);
  return 0;
}

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "terminate-during-module-load") return load_crashing_module(L"terminate");
  const std::string failure = hl::wardhook::install_crash_reporter();
  if (!failure.empty()) {
    std::fprintf(stderr, "install failed: %s\n", failure.c_str());
    return 2;
  }
  if (scenario == "thread-access-violation") {
    std::thread(access_violation).join();
  } else if (scenario == "exception-without-parameters") {
    RaiseException(0xE0000001, 0, 0, nullptr);
  } else if (scenario == "terminate") {
    std::terminate();
  } else if (scenario == "abort") {
    std::abort();
  } else if (scenario == "pure-virtual-call") {
    __cxxabiv1::__cxa_pure_virtual();  // where GCC's code goes on a pure virtual call
  } else if (scenario == "pure-call") {
    _purecall();
  } else if (scenario == "invalid-parameter") {
    char target[1];
    strcpy_s(target, sizeof target, nullptr);
  } else if (scenario != "normal-exit") {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  return 0;
}
