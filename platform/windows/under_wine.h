// Whether this program runs under Wine: its ntdll exports wine_get_version. Tests of a facility
// Wine lacks skip on it and name what is missing.
#pragma once

#include <windows.h>

namespace hl {

inline bool runningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace hl
