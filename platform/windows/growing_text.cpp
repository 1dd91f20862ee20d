#include "platform/windows/growing_text.h"

namespace hl {

Result<std::wstring> readGrowing(const std::function<uint32_t(wchar_t*, uint32_t)>& fill) {
  constexpr uint32_t kLongestPath = 32768;
  for (uint32_t capacity = MAX_PATH;; capacity *= 2) {
    std::wstring text(capacity, L'\0');
    SetLastError(ERROR_SUCCESS);
    const uint32_t written = fill(text.data(), capacity);
    if (written == 0) return lastSystemError();
    if (written < capacity) {
      text.resize(written);
      return text;
    }
    // Cut short: the whole text needs a bigger buffer.
    if (capacity >= kLongestPath) return Error::system(ERROR_INSUFFICIENT_BUFFER);
  }
}

}  // namespace hl
