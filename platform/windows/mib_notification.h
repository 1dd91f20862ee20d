// IP Helper's change notifications: the system calls back on a thread of its own, and the
// callback only copies the row into the registration's queue; the registration's own task hands
// each notification to the handler in order. Destroying the registration cancels it
// (CancelMibChangeNotify2), then waits for a handler call that is running; what is still queued
// is dropped, as Windows drops it.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "base/queue.h"
#include "base/task.h"
#include "platform/iphelper.h"
#include "platform/windows/iphlpapi_calls.h"

namespace hl {

// The system gets a number as the callback's context, never an address: a callback that comes
// after cancellation, or with a context that was never given, finds no sink and does nothing.
namespace notification_contexts {

using Sink = std::function<void(const void* row, MibNotificationType type)>;

void* add(Sink sink);
void remove(void* context);
// Passes the row to the context's sink under the table's lock; nothing when the context is gone.
void deliver(void* context, const void* row, MibNotificationType type);

}  // namespace notification_contexts

template <typename Event>
class MibChangeRegistration final : public ChangeRegistration {
 public:
  using Handler = std::function<void(const Event& event)>;
  using Convert = std::function<bool(const void* row, MibNotificationType type, Event& event)>;

  MibChangeRegistration(const IphlpapiCalls& calls, const char* name, Handler handler,
                        Convert convert)
      : calls_(calls), handler_(std::move(handler)), convert_(std::move(convert)) {
    task_ = startTask(name, [this, name](std::stop_token stop) {
      while (auto event = events_.pop(stop)) {
        if (stop.stop_requested()) break;
        runGuarded(name, [&] { handler_(*event); });
      }
    });
    context_ = notification_contexts::add([this](const void* row, MibNotificationType type) {
      Event event;
      if (convert_(row, type, event)) (void)events_.tryPush(std::move(event));
    });
  }

  ~MibChangeRegistration() override {
    // Wine answers the registration with no handle; there is nothing to cancel then.
    if (handle_ != nullptr && calls_.CancelMibChangeNotify2 != nullptr) {
      (void)calls_.CancelMibChangeNotify2(handle_);
    }
    notification_contexts::remove(context_);
    task_.request_stop();
    task_.join();
  }

  void* context() const { return context_; }
  void setHandle(HANDLE handle) { handle_ = handle; }

 private:
  const IphlpapiCalls& calls_;
  const Handler handler_;
  const Convert convert_;
  BoundedQueue<Event> events_{SIZE_MAX};
  std::jthread task_;
  void* context_ = nullptr;
  HANDLE handle_ = nullptr;
};

}  // namespace hl
