/*
 * Sends text to a console as UTF-16, whatever its code page, and to a file or pipe as unchanged
 * bytes.
 */
#include "platform/standard_output.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/utf.h"

namespace hl {
namespace {

// GetConsoleMode fails on handles that are not consoles, which tells a redirected output apart.
bool isConsole(HANDLE handle) {
  DWORD mode;
  return handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

}  // namespace

void writeStandardOutput(std::string_view text) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!isConsole(output)) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  std::fflush(stdout);  // whatever the C library still holds goes first
  const std::u16string units = utf8ToUtf16(text);
  const wchar_t* next = reinterpret_cast<const wchar_t*>(units.data());
  size_t left = units.size();
  // 40,000 units go as 16,384, 16,384 and 7,232; a call that takes fewer just adds a round.
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1 << 14));
    if (!WriteConsoleW(output, next, chunk, &written, nullptr) || written == 0) return;
    next += written;
    left -= written;
  }
}

}  // namespace hl
