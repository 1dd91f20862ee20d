// For tests on hosts without registered I/O (Wine): a registered-I/O function table whose calls
// are served by overlapped Winsock calls on the same sockets, completed on a thread of the
// double's own. It counts its calls, can end the nth receive with a chosen socket error, and
// reports what is still registered, open or in flight. One at a time per process: the table's
// functions find it through a global.
#pragma once

#include <winsock2.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/registered_io.h"
#include "platform/windows/windows_udp.h"

namespace hl {

class OverlappedRio {
 public:
  OverlappedRio();
  ~OverlappedRio();
  OverlappedRio(const OverlappedRio&) = delete;
  OverlappedRio& operator=(const OverlappedRio&) = delete;

  // A source handing out this double's table.
  RegisteredIoSource source();

  // The `nth` receive to end from now on (1: the next) ends with socket error `status` instead.
  void failReceive(size_t nth, LONG status);
  // How often each function of the table was called.
  size_t calls(const std::string& function) const;
  size_t registeredBuffers() const;
  size_t completionQueues() const;
  size_t requestsInFlight() const;

  struct Queue;
  struct Request;
  struct Operation;

  // The table's functions, reached through the global.
  static OverlappedRio& current();
  void count(const char* function);
  RIO_BUFFERID registerBuffer(char* data, DWORD length);
  void deregisterBuffer(RIO_BUFFERID id);
  RIO_CQ createQueue(DWORD size, const RIO_NOTIFICATION_COMPLETION* notification);
  void closeQueue(RIO_CQ queue);
  RIO_RQ createRequests(SOCKET socket, RIO_CQ receives, RIO_CQ sends, PVOID context);
  BOOL post(RIO_RQ requests, bool receive, const RIO_BUF* data, ULONG count, const RIO_BUF* remote,
            const RIO_BUF* control, DWORD flags, PVOID context);
  ULONG dequeue(RIO_CQ queue, RIORESULT* results, ULONG size);
  INT notify(RIO_CQ queue);

 private:
  char* resolve(const RIO_BUF& buffer);
  void completeOperations();
  void finish(Operation* operation, LONG status, ULONG bytes);

  mutable std::mutex mutex_;  // guards everything below but thread_ and port_
  std::condition_variable drained_;
  std::map<std::string, size_t, std::less<>> calls_;
  std::map<uintptr_t, std::pair<char*, DWORD>> buffers_;
  uintptr_t nextBuffer_ = 1;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::vector<std::unique_ptr<Request>> requests_;  // live until the double ends, as sockets own theirs
  size_t inFlight_ = 0;
  size_t receivesToFailure_ = 0;
  LONG failureStatus_ = 0;
  HANDLE port_;
  std::thread thread_;  // last: it uses the rest
};

}  // namespace hl
