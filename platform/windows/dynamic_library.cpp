// Run-time libraries through LoadLibraryExW, limited to the program's folder and System32 so that
// a planted DLL in the current folder or on PATH is never picked up.
#include "platform/dynamic_library.h"

#include <windows.h>

#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

constexpr DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

Result<void*> loadLibrary(const std::string& fileName, DWORD searchFlags) {
  if (fileName.find_first_of("/\\") != std::string::npos) {
    return Error::system(win::kInvalidParameter);
  }
  HMODULE module = LoadLibraryExW(wideText(fileName).c_str(), nullptr, searchFlags);
  if (!module) return lastSystemError();
  return static_cast<void*>(module);
}

}  // namespace

void DynamicLibrary::Unloader::operator()(void* handle) const noexcept {
  FreeLibrary(static_cast<HMODULE>(handle));
}

Result<DynamicLibrary> DynamicLibrary::load(const std::string& fileName) {
  Result<void*> module = loadLibrary(fileName, kSearchFlags);
  if (!module) return module.error();
  return DynamicLibrary(*module);
}

Result<DynamicLibrary> DynamicLibrary::loadFromSystemFolder(const std::string& fileName) {
  Result<void*> module = loadLibrary(fileName, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return module.error();
  return DynamicLibrary(*module);
}

Result<void*> DynamicLibrary::find(const std::string& name) const {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_.get()), name.c_str());
  if (!address) return lastSystemError();
  return reinterpret_cast<void*>(address);
}

}  // namespace hl
