// A scripted byte stream for tests and the fuzzer: reads hand out the input in chunks of a
// chosen size, writes are collected.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "platform/byte_stream.h"

namespace hl::engine {

class ScriptedStream : public ByteStream {
 public:
  explicit ScriptedStream(std::string input, size_t chunk = std::numeric_limits<size_t>::max())
      : input_(std::move(input)), chunk_(chunk) {}

  Result<size_t> readSome(std::span<uint8_t> buffer) override {
    if (closed_) return size_t{0};
    const size_t count = std::min({chunk_, buffer.size(), input_.size() - offset_});
    std::memcpy(buffer.data(), input_.data() + offset_, count);
    offset_ += count;
    return count;
  }

  Error writeAll(std::span<const uint8_t> data) override {
    output_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }

  void close() override { closed_ = true; }

  const std::string& output() const { return output_; }
  bool closed() const { return closed_; }

 private:
  std::string input_;
  size_t chunk_;
  size_t offset_ = 0;
  std::string output_;
  bool closed_ = false;
};

}  // namespace hl::engine
