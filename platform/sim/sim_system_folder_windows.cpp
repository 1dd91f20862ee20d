/*
 * Offers the host's own system folder, converted to UTF-8 and marked as not owned.
 */
#include <windows.h>

#include <string>

#include "base/utf.h"
#include "platform/sim/sim_system_folder.h"

namespace hl {

Result<SimSystemFolder> provideSimSystemFolder() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  // On success the length leaves out the terminator; a buffer that is too small yields the size
  // needed instead.
  if (length == 0 || length >= MAX_PATH) return Error::system(GetLastError());
  return SimSystemFolder{utf16UnitsToUtf8(std::u16string_view(
                             reinterpret_cast<const char16_t*>(folder), length)),
                         false};
}

}  // namespace hl
