// Reads a file descriptor line by line with a fixed buffer, so that neither a long line nor a
// long file grows memory: a line longer than the limit is reported as overlong, never split.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hl {

class LineReader {
 public:
  enum class Status { kLine, kOverlong, kEnd };

  // Reads `fd` (not owned) with lines of at most `maxLine` bytes, newline excluded.
  LineReader(int fd, size_t maxLine) : fd_(fd), buffer_(maxLine + 1) {}

  // The next line without its '\n' (valid until the next call), an overlong line's report (its
  // bytes skipped up to the next newline), or the end. A read error ends with an Error.
  Result<Status> next(std::string_view& line);
  // Bytes read from the descriptor so far.
  size_t bytesRead() const { return bytesRead_; }

 private:
  // Refills after the unread bytes; false at end of file.
  Result<bool> fill();

  int fd_;
  std::vector<char> buffer_;
  size_t start_ = 0, end_ = 0;
  size_t bytesRead_ = 0;
  bool eof_ = false;
};

}  // namespace hl
