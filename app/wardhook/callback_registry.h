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
  // Releases the slot's function in abort mode, so that nothing more reaches it, and creates one
  // for `function` in its place; on failure the slot is left without a function. The new function
  // leaves the slot again when Node.js finalizes it, which happens at the latest when the
  // environment that registered it (a worker thread, say) is torn down.
  void replace(napi_env env, int slot, bool ipv6, napi_value function);

  bool registered(int slot, bool ipv6) override;
  void deliver(int slot, bool ipv6, std::string text) override;

 private:
  // A pass queues through a handle while the JavaScript thread may replace it: both happen under
  // the lock, so a pass never uses a released handle.
  struct registration;
  static void finalized(napi_env env, void* registration, void* hint);
  void install(int index, napi_threadsafe_function handle);
  // Empties the entry if it still holds `handle`.
  void forget(int index, napi_threadsafe_function handle);

  std::mutex mutex_;
  napi_threadsafe_function handles_[4] = {};  // on_if_change[0..1], then on_if6_change[0..1]
};

}  // namespace hl::wardhook
