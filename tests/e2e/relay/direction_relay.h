// One direction of the relay: a thread that takes the datagrams arriving from one side's peer,
// puts them through that direction's impairments and sends what is left to the other side's
// peer. Commands (an outage, a replay, the stop) come from the thread that owns it.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/linux/unique_fd.h"
#include "tests/e2e/relay/impairments.h"
#include "tests/e2e/relay/relay_options.h"

namespace hl::relay {

// The bound socket of each side.
Result<std::array<UniqueFd, 2>> openSides(const std::array<RelaySide, 2>& sides);

class DirectionRelay {
 public:
  struct IoCounts {
    uint64_t foreign = 0;        // datagrams from anyone but the side's peer, dropped
    uint64_t kernelDropped = 0;  // datagrams the receiving socket's queue had no room for
    uint64_t sendErrors = 0;
  };

  // `from` receives from `source`; `to` sends to `destination`. The sockets must outlive it.
  static Result<std::unique_ptr<DirectionRelay>> create(
      std::string name, const Impairments& impairments, uint64_t seed, const UniqueFd& from,
      const UniqueFd& to, const SocketAddress& source, const SocketAddress& destination);
  ~DirectionRelay() { stop(); }

  void start();
  // Ends and joins the thread; the counts are final after it. Idempotent.
  void stop();
  void requestOutage();
  void requestReplay();
  // The thread prints its counts so far.
  void requestCounts();
  // "<name> received=N sent=N lost=N ..." with a line feed.
  std::string countsLine() const;

  // Why the thread ended early; empty when it did not.
  const std::string& failure() const { return failure_; }

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  DirectionRelay(std::string name, const Impairments& impairments, uint64_t seed, int from, int to,
                 const SocketAddress& source, const SocketAddress& destination, UniqueFd wake,
                 std::unique_ptr<std::FILE, FileCloser> capture);

  void loop();
  void handleRequests(Clock::time_point now);
  size_t receiveBatch(Clock::time_point now);
  void arrive(std::span<const uint8_t> datagram, Clock::time_point now);
  // How many queued datagrams from `first` on leave as one message.
  size_t runFrom(size_t first, size_t due) const;
  void flushDue(Clock::time_point now);
  static void setSegmentSize(msghdr& message, uint8_t* control, size_t size);
  void waitForWork();
  void replay();
  void wake();

  std::string name_;
  Impairments impairments_;
  int from_;
  int to_;
  SocketAddress source_;
  SocketAddress destination_;
  UniqueFd wake_;  // an eventfd: the owner's commands interrupt the thread's wait
  std::unique_ptr<std::FILE, FileCloser> capture_;
  ImpairedPath path_;               // the thread's alone while it runs
  IoCounts io_;                     // the thread's alone while it runs
  std::vector<uint8_t> buffers_;    // where a batch is received; the thread's alone
  std::vector<iovec> sendVectors_;  // the pieces of the messages sent; the thread's alone
  bool segmenting_ = true;          // the thread's alone; off once the kernel refused to cut a run
  std::string failure_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> outageRequested_{false};
  std::atomic<bool> replayRequested_{false};
  std::atomic<bool> countsRequested_{false};
  std::thread thread_;
};

}  // namespace hl::relay
