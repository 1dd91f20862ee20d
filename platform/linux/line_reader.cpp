#include "platform/linux/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/errno_error.h"

namespace hl {

Result<bool> LineReader::fill() {
  if (eof_) return false;
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      bytesRead_ += static_cast<size_t>(got);
      return true;
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    if (errno != EINTR) return errnoError("read", errno);
  }
}

Result<LineReader::Status> LineReader::next(std::string_view& line) {
  bool skipping = false;  // inside an overlong line, looking for its end
  for (;;) {
    const char* begin = buffer_.data() + start_;
    const void* newline = std::memchr(begin, '\n', end_ - start_);
    if (newline != nullptr) {
      const size_t length = static_cast<const char*>(newline) - begin;
      start_ += length + 1;
      if (skipping) return Status::kOverlong;
      line = std::string_view(begin, length);
      return Status::kLine;
    }
    if (end_ - start_ == buffer_.size()) {
      // A full buffer without a newline: the line is longer than allowed.
      skipping = true;
      start_ = end_ = 0;
    } else if (skipping) {
      start_ = end_ = 0;  // nothing of an overlong line is kept
    }
    auto more = fill();
    if (!more) return more.error();
    if (!*more) {
      if (skipping) return Status::kOverlong;
      if (start_ == end_) return Status::kEnd;
      // The last line has no newline.
      line = std::string_view(buffer_.data() + start_, end_ - start_);
      start_ = end_;
      return Status::kLine;
    }
  }
}

}  // namespace hl
