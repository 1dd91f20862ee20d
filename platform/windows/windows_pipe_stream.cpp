#include "platform/windows/windows_pipe_stream.h"

#include <algorithm>

#include "platform/windows/overlapped_io.h"

namespace hl {
namespace {

bool endOfStream(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
}

}  // namespace

Result<std::unique_ptr<WindowsPipeStream>> WindowsPipeStream::adopt(UniqueHandle pipe) {
  Result<UniqueHandle> readDone = createManualEvent();
  if (!readDone) return readDone.error();
  Result<UniqueHandle> writeDone = createManualEvent();
  if (!writeDone) return writeDone.error();
  Result<UniqueHandle> closed = createManualEvent();
  if (!closed) return closed.error();
  return std::unique_ptr<WindowsPipeStream>(new WindowsPipeStream(
      std::move(pipe), std::move(*readDone), std::move(*writeDone), std::move(*closed)));
}

WindowsPipeStream::WindowsPipeStream(UniqueHandle pipe, UniqueHandle readDone,
                                     UniqueHandle writeDone, UniqueHandle closed)
    : pipe_(std::move(pipe)),
      readDone_(std::move(readDone)),
      writeDone_(std::move(writeDone)),
      closed_(std::move(closed)) {}

Result<size_t> WindowsPipeStream::readSome(std::span<uint8_t> buffer) {
  if (closing_) return size_t{0};
  const Result<DWORD> got = readOverlapped(pipe_.get(), buffer, readDone_.get(), closed_.get());
  if (got) return static_cast<size_t>(*got);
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
    Result<DWORD> wrote = finishOverlapped(pipe_.get(), overlapped, closed_.get());
    if (!wrote) return Error::wrap("WriteFile", wrote.error());
    // A short write goes on from where it stopped.
    data = data.subspan(*wrote);
  }
  return {};
}

void WindowsPipeStream::close() {
  // The flag comes first: a read woken by the event must find it set, or it would report an error.
  closing_ = true;
  SetEvent(closed_.get());
}

}  // namespace hl
