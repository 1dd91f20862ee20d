// A driver library's double logs what the real library logs for an adapter it could not create:
// one error line through the logger the program set, if any, with the thread's last error kept.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"
#include "base/utf.h"

namespace driver_double {

template <class Callback, class Level>
void logFailedCreation(Callback callback, Level errorLevel) {
  const DWORD error = GetLastError();
  if (callback) {
    const std::u16string message =
        u"Failed to create adapter: " + hl::utf8ToUtf16(hl::Error::system(error).message());
    callback(errorLevel, 133444555666777888ull, message.c_str());
  }
  SetLastError(error);
}

}  // namespace driver_double
