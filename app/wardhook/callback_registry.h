// The four JavaScript change callbacks, held as Node-API thread-safe functions.
#pragma once

#define NAPI_VERSION 8
#include <node_api.h>

#include <mutex>
#include <string>

#include "app/wardhook/controller.h"

namespace hl::wardhook {

// The call-into-JavaScript step of every change callback: one argument, the address text.
void deliver_text(napi_env env, napi_value js_callback, void* context, void* data);

class callback_registry final : public address_listeners {
 public:
  // Installs `handle` for the slot and family, releasing the previous one in abort mode so that
  // nothing more reaches the function it called.
  void replace(int slot, bool ipv6, napi_threadsafe_function handle);

  bool registered(int slot, bool ipv6) override;
  void deliver(int slot, bool ipv6, std::string text) override;

 private:
  // A pass queues through a handle while the JavaScript thread may replace it: both happen under
  // the lock, so a pass never uses a released handle.
  std::mutex mutex_;
  napi_threadsafe_function handles_[4] = {};  // on_if_change[0..1], then on_if6_change[0..1]
};

}  // namespace hl::wardhook
