// Whether this program runs under Wine: its ntdll exports wine_get_version. Tests of a facility
// Wine lacks skip on it and name what is missing.
#pragma once

#include "platform/windows/system_function.h"

namespace hl {

inline bool runningUnderWine() {
  return loadedSystemFunction<void (*)()>(L"ntdll.dll", "wine_get_version") != nullptr;
}

}  // namespace hl
