// Functions found by name in a module of the system: those that the import libraries lack or
// that some versions of Windows do not have.
#pragma once

#include <windows.h>

namespace hl {

// `name` in `module`, typed as `Function`; nullptr when it is not there.
template <class Function>
Function functionIn(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// `name` in a module that this process has loaded already (ntdll.dll, advapi32.dll), which stays
// for the process's life.
template <class Function>
Function loadedSystemFunction(const wchar_t* module, const char* name) {
  return functionIn<Function>(GetModuleHandleW(module), name);
}

}  // namespace hl
