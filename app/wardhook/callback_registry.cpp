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

void callback_registry::replace(int slot, bool ipv6, napi_threadsafe_function handle) {
  std::lock_guard lock(mutex_);
  napi_threadsafe_function& entry = handles_[index_of(slot, ipv6)];
  if (entry != nullptr) (void)napi_release_threadsafe_function(entry, napi_tsfn_abort);
  entry = handle;
}

bool callback_registry::registered(int slot, bool ipv6) {
  std::lock_guard lock(mutex_);
  return handles_[index_of(slot, ipv6)] != nullptr;
}

void callback_registry::deliver(int slot, bool ipv6, std::string text) {
  std::lock_guard lock(mutex_);
  napi_threadsafe_function handle = handles_[index_of(slot, ipv6)];
  if (handle == nullptr) return;
  auto data = std::make_unique<std::string>(std::move(text));
  if (napi_call_threadsafe_function(handle, data.get(), napi_tsfn_blocking) == napi_ok) {
    data.release();  // deliver_text owns it now
  }
}

}  // namespace hl::wardhook
