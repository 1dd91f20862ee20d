/*
 * Passes readSized a call that fills a buffer of a given size with the system folder's path, and
 * offers that path in UTF-8 as the command folder.
 */
#include "platform/windows/system_folder.h"

#include <windows.h>

#include "platform/process.h"
#include "platform/windows/growing_text.h"
#include "platform/windows/wide_text.h"

namespace hl {

Result<std::wstring> systemFolder() {
  return readSized("GetSystemDirectory",
                   [](wchar_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); });
}

Result<CommandFolder> provideCommandFolder() {
  Result<std::wstring> folder = systemFolder();
  if (!folder) return folder.error();
  return CommandFolder{utf8Text(*folder), false};
}

}  // namespace hl
