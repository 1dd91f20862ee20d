// Overlapped I/O that a close can cut short: an operation waits on its own event and on the
// owner's "closed" event, both manual-reset events.
#pragma once

#include <windows.h>

#include "base/error.h"
#include "platform/windows/unique_handle.h"

namespace hl {

// An unsignalled manual-reset event.
inline Result<UniqueHandle> createManualEvent() {
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return lastError("CreateEventW");
  return event;
}

// Ends an operation on `file` that was begun with `overlapped` and is pending: waits for it, or
// for `closed`, which cancels it, and then until it has really ended, since `overlapped` must
// outlive it. The bytes it moved, or the system error it ended with (ERROR_OPERATION_ABORTED
// when cancelled).
inline Result<DWORD> finishOverlapped(HANDLE file, OVERLAPPED& overlapped, HANDLE closed) {
  const HANDLE events[2] = {overlapped.hEvent, closed};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
    CancelIoEx(file, &overlapped);
  }
  DWORD moved = 0;
  if (!GetOverlappedResult(file, &overlapped, &moved, TRUE)) return Error::system(GetLastError());
  return moved;
}

}  // namespace hl
