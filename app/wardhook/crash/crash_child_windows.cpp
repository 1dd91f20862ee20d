// A program that installs the Windows crash reporter and then meets the crash its argument names;
// crash_reporter_windows_test runs it in a folder of its own and reads what it left.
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

int main(int argc, char** argv) {
  const std::string failure = hl::wardhook::install_crash_reporter();
  if (!failure.empty()) {
    std::fprintf(stderr, "install failed: %s\n", failure.c_str());
    return 2;
  }
  const std::string scenario = argc > 1 ? argv[1] : "";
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
