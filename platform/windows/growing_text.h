// Texts that Win32 calls write into a caller's buffer of a size it must guess: the buffer grows
// until the whole text fits. The calls tell a text that did not fit in one of two ways.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/windows/unique_handle.h"

namespace hl {

// As GetModuleFileNameW tells it: `fill` writes at most `capacity` units and returns how many it
// wrote, `capacity` itself when the text was cut, and 0 on failure (GetLastError() then says
// why). Gives up past 32,768 units, the longest path Windows has.
Result<std::wstring> readGrowing(const std::function<uint32_t(wchar_t*, uint32_t capacity)>& fill);

// As GetEnvironmentVariableW and GetSystemDirectoryW tell it: `fill(buffer, size)` returns the
// units written, or the size needed (with the terminator) when the buffer is too small, or 0 with
// the last error set. The text may change between the call that sizes the buffer and the one
// that fills it; a few rounds settle it, and a text that keeps growing is given up on.
template <class Fill>
Result<std::wstring> readSized(const char* what, Fill fill) {
  constexpr int kSizeRounds = 4;
  std::wstring buffer(MAX_PATH, L'\0');
  for (int round = 0; round < kSizeRounds; ++round) {
    SetLastError(ERROR_SUCCESS);
    const DWORD got = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (got == 0 && GetLastError() != ERROR_SUCCESS) return lastError(what);
    if (got < buffer.size()) {
      buffer.resize(got);
      return buffer;
    }
    buffer.assign(got, L'\0');
  }
  return Error::wrap(what, Error::system(win::kInsufficientBuffer));
}

}  // namespace hl
