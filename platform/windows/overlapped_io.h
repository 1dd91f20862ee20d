// Overlapped I/O that a close can cut short: an operation waits on its own event and on the
// owner's "closed" event, both manual-reset events.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <span>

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
  if (!GetOverlappedResult(file, &overlapped, &moved, TRUE)) return lastSystemError();
  return moved;
}

// An overlapped ReadFile into `buffer` that waits on `done` and that `closed` cuts short, as
// finishOverlapped says: the bytes read, or the system error the read ended with.
inline Result<DWORD> readOverlapped(HANDLE file, std::span<uint8_t> buffer, HANDLE done,
                                    HANDLE closed) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = done;
  const DWORD size = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1 << 20));
  if (!ReadFile(file, buffer.data(), size, nullptr, &overlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    return lastSystemError();
  }
  return finishOverlapped(file, overlapped, closed);
}

}  // namespace hl
