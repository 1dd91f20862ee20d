// Memory that a Win32 call allocated for its caller with LocalAlloc, freed on every path.
#pragma once

#include <windows.h>

#include <memory>

namespace hl {

struct LocalMemoryFreer {
  void operator()(void* memory) const noexcept { LocalFree(memory); }
};
template <class T>
using LocalMemory = std::unique_ptr<T, LocalMemoryFreer>;

}  // namespace hl
