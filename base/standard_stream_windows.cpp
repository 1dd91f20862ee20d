#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/standard_stream.h"
#include "base/utf.h"

namespace hl {
namespace {

bool isConsole(HANDLE handle) {
  DWORD mode;
  return handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

void writeConsole(HANDLE console, std::string_view text) {
  const std::u16string units = utf8ToUtf16(text);
  const wchar_t* next = reinterpret_cast<const wchar_t*>(units.data());
  size_t left = units.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1 << 14));
    if (!WriteConsoleW(console, next, chunk, &written, nullptr) || written == 0) return;
    next += written;
    left -= written;
  }
}

// Not through the C library's stream: in text mode it would turn each line feed into CR LF.
void writeBytes(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 20));
    if (!WriteFile(file, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace

void writeStandardStream(StandardStream stream, std::string_view text) {
  const bool output = stream == StandardStream::kOutput;
  std::fflush(output ? stdout : stderr);
  const HANDLE handle = GetStdHandle(output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (isConsole(handle)) {
    writeConsole(handle, text);
  } else if (handle && handle != INVALID_HANDLE_VALUE) {
    writeBytes(handle, text);
  }
}

}  // namespace hl
