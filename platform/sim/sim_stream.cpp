/*
 * Builds a two-way in-memory stream from two one-way byte queues. Each end reads from one Channel
 * and writes to the other, and makeStreamPair crosses them. The ends share ownership of both
 * channels, so one end can be destroyed while the other still drains what was written.
 */
#include "platform/sim/sim_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace hl {
namespace {

// One direction of the pipe.
struct Channel {
  std::mutex mutex;  // guards bytes and closed
  std::condition_variable readable;
  std::deque<uint8_t> bytes;
  bool closed = false;
};

class StreamEnd final : public ByteStream {
 public:
  StreamEnd(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~StreamEnd() override { close(); }

  Result<size_t> readSome(std::span<uint8_t> buffer) override {
    std::unique_lock lock(in_->mutex);
    // Blocks until there are bytes or a close. Bytes queued before a close are still handed out,
    // so with a non-empty buffer a result of 0 means closed and drained.
    in_->readable.wait(lock, [&] { return in_->closed || !in_->bytes.empty(); });
    const size_t count = std::min(buffer.size(), in_->bytes.size());
    std::copy_n(in_->bytes.begin(), count, buffer.begin());
    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<long>(count));
    return count;
  }

  Error writeAll(std::span<const uint8_t> data) override {
    std::lock_guard lock(out_->mutex);
    if (out_->closed) return Error::system(win::kNoData);
    out_->bytes.insert(out_->bytes.end(), data.begin(), data.end());
    out_->readable.notify_all();
    return {};
  }

  void close() override {
    for (Channel* channel : {in_.get(), out_.get()}) {
      // Only one channel is locked at a time, so both ends may close at once without deadlock.
      std::lock_guard lock(channel->mutex);
      channel->closed = true;
      channel->readable.notify_all();
    }
  }

 private:
  std::shared_ptr<Channel> in_, out_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> makeStreamPair() {
  auto a = std::make_shared<Channel>(), b = std::make_shared<Channel>();
  return {std::make_unique<StreamEnd>(a, b), std::make_unique<StreamEnd>(b, a)};
}

}  // namespace hl
