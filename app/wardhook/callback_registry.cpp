#include "app/wardhook/callback_registry.h"

#include <memory>

namespace hl::wardhook {
namespace {

int index_of(int slot, bool ipv6) { return (ipv6 ? 2 : 0) + slot; }

}  // namespace

void deliver_text(napi_env env, napi_value js_callback, void*, void* data) {
  std::unique_ptr<std::string> text(static_cast<std::string*>(data));
  if (env == nullptr || js_callback == nullptr) return;  // tear-down: only free the text
  napi_value receiver;
  napi_value argument;
  if (napi_get_null(env, &receiver) != napi_ok) return;
  if (napi_create_string_utf8(env, text->c_str(), NAPI_AUTO_LENGTH, &argument) != napi_ok) return;
  text.reset();
  (void)napi_call_function(env, receiver, js_callback, 1, &argument, nullptr);
}

// What a function's finalizer needs to find its entry.
struct callback_registry::registration {
  callback_registry* registry;
  int index;
  napi_threadsafe_function handle = nullptr;
};

void callback_registry::replace(napi_env env, int slot, bool ipv6, napi_value function) {
  const int index = index_of(slot, ipv6);
  install(index, nullptr);
  napi_value name;
  const char* resource = ipv6 ? "wardhook_on_if6_change" : "wardhook_on_if_change";
  if (napi_create_string_utf8(env, resource, NAPI_AUTO_LENGTH, &name) != napi_ok) return;
  auto owner = std::make_unique<registration>(registration{this, index});
  napi_threadsafe_function handle = nullptr;
  // No queue limit: deliver queues under the registry's lock and must never wait for room.
  if (napi_create_threadsafe_function(env, function, nullptr, name, 0, 1, owner.get(), finalized,
                                      nullptr, deliver_text, &handle) != napi_ok) {
    return;
  }
  // The finalizer runs on this thread, so not before this function returns.
  owner->handle = handle;
  owner.release();  // freed by the finalizer
  install(index, handle);
}

void callback_registry::finalized(napi_env, void* data, void*) {
  std::unique_ptr<registration> owner(static_cast<registration*>(data));
  owner->registry->forget(owner->index, owner->handle);
}

void callback_registry::install(int index, napi_threadsafe_function handle) {
  std::lock_guard lock(mutex_);
  napi_threadsafe_function& entry = handles_[index];
  if (entry != nullptr) (void)napi_release_threadsafe_function(entry, napi_tsfn_abort);
  entry = handle;
}

void callback_registry::forget(int index, napi_threadsafe_function handle) {
  // Taking the lock waits for a pass that is queuing through the handle; Node.js frees the
  // function only after this returns.
  std::lock_guard lock(mutex_);
  if (handles_[index] == handle) handles_[index] = nullptr;
}

bool callback_registry::registered(int slot, bool ipv6) {
  std::lock_guard lock(mutex_);
  return handles_[index_of(slot, ipv6)] != nullptr;
}

// Queuing under the lock cannot deadlock with a finalizer that waits for the lock: the queue has
// no limit and the call does not block, so it waits for nothing but the function's own short
// internal lock, which Node.js never holds while it runs a finalizer or a call into JavaScript.
// A function whose environment is going away refuses the call (napi_closing) until its finalizer
// has forgotten it.
void callback_registry::deliver(int slot, bool ipv6, std::string text) {
  std::lock_guard lock(mutex_);
  napi_threadsafe_function handle = handles_[index_of(slot, ipv6)];
  if (handle == nullptr) return;
  auto data = std::make_unique<std::string>(std::move(text));
  if (napi_call_threadsafe_function(handle, data.get(), napi_tsfn_nonblocking) == napi_ok) {
    data.release();  // deliver_text owns it now
  }
}

}  // namespace hl::wardhook
