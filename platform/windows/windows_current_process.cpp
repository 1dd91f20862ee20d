/*
 * Reads the running executable's path into a buffer that readGrowing enlarges until the text fits,
 * then returns it as UTF-8.
 */
#include "platform/windows/windows_current_process.h"

#include <windows.h>

#include "platform/windows/growing_text.h"
#include "platform/windows/wide_text.h"

namespace hl {

Result<std::string> WindowsCurrentProcess::executablePath() {
  auto path = readGrowing([](wchar_t* buffer, uint32_t capacity) {
    return static_cast<uint32_t>(GetModuleFileNameW(nullptr, buffer, capacity));
  });
  if (!path) return Error::wrap("GetModuleFileNameW", path.error());
  return utf8Text(*path);
}

}  // namespace hl
