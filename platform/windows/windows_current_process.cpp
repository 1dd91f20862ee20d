#include "platform/windows/windows_current_process.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace hl {

Result<std::wstring> readGrowing(const std::function<uint32_t(wchar_t*, uint32_t)>& fill) {
  constexpr uint32_t kLongestPath = 32768;
  for (uint32_t capacity = MAX_PATH;; capacity *= 2) {
    std::wstring text(capacity, L'\0');
    SetLastError(ERROR_SUCCESS);
    const uint32_t written = fill(text.data(), capacity);
    if (written == 0) return Error::system(GetLastError());
    if (written < capacity) {
      text.resize(written);
      return text;
    }
    // Cut short: the whole text needs a bigger buffer.
    if (capacity >= kLongestPath) return Error::system(ERROR_INSUFFICIENT_BUFFER);
  }
}

Result<std::string> WindowsCurrentProcess::executablePath() {
  auto path = readGrowing([](wchar_t* buffer, uint32_t capacity) {
    return static_cast<uint32_t>(GetModuleFileNameW(nullptr, buffer, capacity));
  });
  if (!path) return Error::wrap("GetModuleFileNameW", path.error());
  return utf8Text(*path);
}

}  // namespace hl
