// Kernel handles that close on every path, and the error of the call that just failed.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <type_traits>

#include "base/error.h"

namespace hl {

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// The calling thread's last error, for a call that has just failed and set it.
inline Error lastSystemError() {
  return Error::system(GetLastError());
}

// "<what>: <the system's text>" for the calling thread's last error, its code kept.
inline Error lastError(const std::string& what) {
  return Error::wrap(what, lastSystemError());
}

}  // namespace hl
