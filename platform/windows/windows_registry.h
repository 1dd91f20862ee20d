// Registry values under HKEY_LOCAL_MACHINE, read in the 64-bit view.
#pragma once

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/registry.h"

namespace hl {

class WindowsRegistry final : public Registry {
 public:
  WindowsRegistry() = default;
  ~WindowsRegistry() override;
  WindowsRegistry(const WindowsRegistry&) = delete;
  WindowsRegistry& operator=(const WindowsRegistry&) = delete;

  // The key is opened for reading (KEY_QUERY_VALUE, KEY_WOW64_64KEY) on its first successful
  // open and stays open for the life of this object; a failed open is tried again next time.
  // REG_SZ and REG_EXPAND_SZ come back unexpanded as UTF-8, REG_BINARY as its bytes in `text`;
  // other types fail with ERROR_UNSUPPORTED_TYPE.
  Result<RegistryValue> getLocalMachineValue(std::string_view path, std::string_view name) override;

 private:
  Result<HKEY> openKey(std::string_view path);

  std::mutex mutex_;                   // guards keys_
  std::map<std::wstring, HKEY> keys_;  // by path as the callers spell it
};

}  // namespace hl
