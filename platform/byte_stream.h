// A connected byte stream: a named pipe instance, a Unix socket or a test's script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace hl {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Blocks until some bytes arrive; 0 at the end of the stream; an error when it broke.
  virtual Result<size_t> readSome(std::span<uint8_t> buffer) = 0;
  // Blocks until every byte is written.
  virtual Error writeAll(std::span<const uint8_t> data) = 0;
  // Idempotent; a blocked read returns.
  virtual void close() = 0;
};

}  // namespace hl
