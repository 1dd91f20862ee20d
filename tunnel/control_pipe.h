// hushlink's control pipe: a named pipe whose connections speak the engine's UAPI.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/doorbell.h"
#include "base/queue.h"
#include "platform/pipe.h"

namespace hl {

inline constexpr std::string_view kControlPipePrefix =
    R"(\\.\pipe\ProtectedPrefix\Administrators\AmneziaWG\)";

// Owner SYSTEM; full access for SYSTEM and Administrators only; high mandatory label.
inline constexpr std::string_view kDefaultControlPipeDescriptor =
    "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)S:(ML;;NWNRNX;;;HI)";

class ControlListener {
 public:
  // Creates the pipe server and starts the task that accepts connections into a queue of one.
  static Result<std::unique_ptr<ControlListener>> ListenControlPipe(
      PipeServer& pipes, std::string_view tunnelName,
      std::string_view securityDescriptor = kDefaultControlPipeDescriptor);
  ~ControlListener();

  // The next connection, or an error once the listener is closed. Failed accepts before that are
  // retried, 10 ms apart at first and up to a second apart while they keep failing.
  Result<std::unique_ptr<ByteStream>> accept();
  // Closes the pipe server; the accept task ends. Idempotent.
  void close();

 private:
  explicit ControlListener(std::unique_ptr<PipeListener> pipe);
  void acceptLoop(std::stop_token stop);

  static constexpr Nanos kFirstAcceptBackOff = std::chrono::milliseconds(10);
  static constexpr Nanos kLastAcceptBackOff = std::chrono::seconds(1);

  std::unique_ptr<PipeListener> pipe_;
  std::atomic<bool> closed_{false};
  Doorbell doorbell_;
  BoundedQueue<std::unique_ptr<ByteStream>> connections_{1, &doorbell_};
  BoundedQueue<Error> errors_{1, &doorbell_};
  std::jthread acceptTask_;  // last: started once the queues exist
};

}  // namespace hl
