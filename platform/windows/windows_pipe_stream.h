// One connected instance of a named pipe as a byte stream, read and written with overlapped I/O
// so that close() can end a read or write that waits.
#pragma once

#include <atomic>

#include "platform/byte_stream.h"
#include "platform/windows/unique_handle.h"

namespace hl {

class WindowsPipeStream final : public ByteStream {
 public:
  // `pipe` is opened for overlapped I/O. Fails when the system has no event to give.
  static Result<std::unique_ptr<WindowsPipeStream>> adopt(UniqueHandle pipe);

  // 0 at the end of the stream: the other side closed, or close() was called.
  Result<size_t> readSome(std::span<uint8_t> buffer) override;
  Error writeAll(std::span<const uint8_t> data) override;
  void close() override;

 private:
  WindowsPipeStream(UniqueHandle pipe, UniqueHandle readDone, UniqueHandle writeDone,
                    UniqueHandle closed);

  const UniqueHandle pipe_;
  const UniqueHandle readDone_;   // event of the read in progress
  const UniqueHandle writeDone_;  // event of the write in progress
  const UniqueHandle closed_;     // set by close()
  std::atomic<bool> closing_{false};
};

}  // namespace hl
