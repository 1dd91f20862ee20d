#include "tunnel/control_pipe.h"

#include <algorithm>

#include "base/clock.h"
#include "base/task.h"

namespace hl {

Result<std::unique_ptr<ControlListener>> ControlListener::ListenControlPipe(
    PipeServer& pipes, std::string_view tunnelName, std::string_view securityDescriptor) {
  auto pipe = pipes.listen(std::string(kControlPipePrefix) + std::string(tunnelName),
                           securityDescriptor);
  if (!pipe) return pipe.error();
  return std::unique_ptr<ControlListener>(new ControlListener(std::move(*pipe)));
}

ControlListener::ControlListener(std::unique_ptr<PipeListener> pipe)
    : pipe_(std::move(pipe)),
      acceptTask_(startTask("control pipe accept", [this](std::stop_token stop) { acceptLoop(stop); })) {}

ControlListener::~ControlListener() {
  close();
  if (acceptTask_.joinable()) acceptTask_.join();
}

void ControlListener::close() {
  closed_ = true;
  pipe_->close();
  acceptTask_.request_stop();
}

void ControlListener::acceptLoop(std::stop_token stop) {
  RealClock wall;
  Nanos backOff = kFirstAcceptBackOff;
  while (!stop.stop_requested()) {
    auto connection = pipe_->accept();
    if (!connection) {
      if (closed_) {
        (void)errors_.tryPush(connection.error());
        return;
      }
      // A failed accept (no handle or descriptor left, for instance) may pass: try again later.
      if (!wall.sleepFor(backOff, stop)) break;
      backOff = std::min(backOff * 2, kLastAcceptBackOff);
      continue;
    }
    backOff = kFirstAcceptBackOff;
    // Waits while an earlier connection has not been taken; a closing listener stops the wait.
    if (!connections_.push(std::move(*connection), stop)) break;
  }
  (void)errors_.tryPush(Error::system(win::kInvalidHandle));
}

Result<std::unique_ptr<ByteStream>> ControlListener::accept() {
  while (true) {
    const uint64_t seen = doorbell_.rings();
    if (auto connection = connections_.tryPop()) return std::move(*connection);
    if (auto error = errors_.tryPop()) {
      // Accepting has ended for good: keep the error for every later caller.
      (void)errors_.tryPush(*error);
      return *error;
    }
    doorbell_.waitPast(seen);
  }
}

}  // namespace hl
