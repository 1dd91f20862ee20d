// Reads "\n"-terminated lines from a stream into a fixed buffer, so a client that never ends a
// line costs no more than the bound. Consumed bytes are wiped: lines may carry keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/byte_stream.h"

namespace hl::engine {

class LineReader {
 public:
  LineReader(ByteStream& stream, size_t maxLineBytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  enum class Status { kLine, kEnd, kTooLong, kBroken };
  struct Next {
    Status status;
    std::string_view line;  // without "\n"; valid until the next call
  };
  // kEnd also when the stream ends inside a line: an unfinished line means nothing.
  Next next();

 private:
  void dropConsumed();

  ByteStream& stream_;
  std::vector<uint8_t> buffer_;  // maxLineBytes plus the line feed
  size_t begin_ = 0;             // first byte not yet returned
  size_t end_ = 0;               // end of the bytes read
};

}  // namespace hl::engine
