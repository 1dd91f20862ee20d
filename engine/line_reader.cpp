/*
 * Returns one line per call from a fixed buffer. Each call first moves the unread tail to the
 * front and wipes what lies behind it, which is why an earlier line's view goes stale.
 */
#include "engine/line_reader.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace hl::engine {

LineReader::LineReader(ByteStream& stream, size_t maxLineBytes)
    : stream_(stream), buffer_(maxLineBytes + 1) {}

LineReader::~LineReader() {
  sodium_memzero(buffer_.data(), buffer_.size());
}

void LineReader::dropConsumed() {
  const size_t kept = end_ - begin_;
  std::memmove(buffer_.data(), buffer_.data() + begin_, kept);
  // After "ab\n" is returned from "ab\ncd", 2 bytes are kept and the 3 behind them wiped.
  sodium_memzero(buffer_.data() + kept, end_ - kept);
  begin_ = 0;
  end_ = kept;
}

LineReader::Next LineReader::next() {
  dropConsumed();
  size_t scanned = 0;
  while (true) {
    const auto* start = buffer_.data();
    const auto* feed = std::find(start + scanned, start + end_, uint8_t{'\n'});
    if (feed != start + end_) {
      const auto length = static_cast<size_t>(feed - start);
      begin_ = length + 1;
      return {Status::kLine, std::string_view(reinterpret_cast<const char*>(start), length)};
    }
    scanned = end_;
    // Tested after the search, so a line of exactly maxLineBytes with its line feed still passes.
    if (end_ == buffer_.size()) return {Status::kTooLong, {}};
    auto read = stream_.readSome(std::span(buffer_).subspan(end_));
    if (!read) return {Status::kBroken, {}};
    if (*read == 0) return {Status::kEnd, {}};
    end_ += std::min(*read, buffer_.size() - end_);
  }
}

}  // namespace hl::engine
