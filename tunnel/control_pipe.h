// hushlink's control pipe: a named pipe whose connections speak the engine's UAPI.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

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

  // The next connection, or the error that ended accepting (also after close()).
  Result<std::unique_ptr<ByteStream>> accept();
  // Closes the pipe server; the accept task ends. Idempotent.
  void close();

 private:
  explicit ControlListener(std::unique_ptr<PipeListener> pipe);
  void acceptLoop(std::stop_token stop);

  std::unique_ptr<PipeListener> pipe_;
  Doorbell doorbell_;
  BoundedQueue<std::unique_ptr<ByteStream>> connections_{1, &doorbell_};
  BoundedQueue<Error> errors_{1, &doorbell_};
  std::jthread acceptTask_;  // last: started once the queues exist
};

}  // namespace hl
