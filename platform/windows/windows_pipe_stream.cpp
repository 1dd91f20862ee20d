#include "platform/windows/windows_pipe_stream.h"

#include <algorithm>

namespace hl {
namespace {

UniqueHandle manualEvent() {
  return UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

bool endOfStream(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
}

}  // namespace

Result<std::unique_ptr<WindowsPipeStream>> WindowsPipeStream::adopt(UniqueHandle pipe) {
  UniqueHandle readDone = manualEvent();
  UniqueHandle writeDone = manualEvent();
  UniqueHandle closed = manualEvent();
  if (!readDone || !writeDone || !closed) return lastError("CreateEventW");
  return std::unique_ptr<WindowsPipeStream>(new WindowsPipeStream(
      std::move(pipe), std::move(readDone), std::move(writeDone), std::move(closed)));
}

WindowsPipeStream::WindowsPipeStream(UniqueHandle pipe, UniqueHandle readDone,
                                     UniqueHandle writeDone, UniqueHandle closed)
    : pipe_(std::move(pipe)),
      readDone_(std::move(readDone)),
      writeDone_(std::move(writeDone)),
      closed_(std::move(closed)) {}

Result<size_t> WindowsPipeStream::finish(OVERLAPPED& overlapped) {
  const HANDLE events[2] = {overlapped.hEvent, closed_.get()};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
    CancelIoEx(pipe_.get(), &overlapped);
  }
  // Waits until the operation has really ended: `overlapped` must outlive it.
  DWORD moved = 0;
  if (!GetOverlappedResult(pipe_.get(), &overlapped, &moved, TRUE)) {
    return Error::system(GetLastError());
  }
  return static_cast<size_t>(moved);
}

Result<size_t> WindowsPipeStream::readSome(std::span<uint8_t> buffer) {
  if (closing_) return size_t{0};
  OVERLAPPED overlapped{};
  overlapped.hEvent = readDone_.get();
  const DWORD size = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1 << 20));
  if (!ReadFile(pipe_.get(), buffer.data(), size, nullptr, &overlapped)) {
    const DWORD error = GetLastError();
    if (endOfStream(error)) return size_t{0};
    if (error != ERROR_IO_PENDING) return Error::wrap("ReadFile", Error::system(error));
  }
  Result<size_t> got = finish(overlapped);
  if (got) return got;
  const uint32_t error = got.error().code().value_or(0);
  if (endOfStream(error) || (error == ERROR_OPERATION_ABORTED && closing_)) return size_t{0};
  return Error::wrap("ReadFile", got.error());
}

Error WindowsPipeStream::writeAll(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (closing_) return Error::wrap("WriteFile", Error::system(ERROR_OPERATION_ABORTED));
    OVERLAPPED overlapped{};
    overlapped.hEvent = writeDone_.get();
    const DWORD size = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    if (!WriteFile(pipe_.get(), data.data(), size, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
      return lastError("WriteFile");
    }
    Result<size_t> wrote = finish(overlapped);
    if (!wrote) return Error::wrap("WriteFile", wrote.error());
    data = data.subspan(*wrote);
  }
  return {};
}

void WindowsPipeStream::close() {
  closing_ = true;
  SetEvent(closed_.get());
}

}  // namespace hl
