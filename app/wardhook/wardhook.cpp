// wardhook.node: the module surface. Twelve exports over one process-wide addon; JavaScript only
// ever sees TypeErrors for bad arguments.
#define NAPI_VERSION 8
#include <node_api.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "app/wardhook/callback_registry.h"
#include "app/wardhook/crash/crash_hookup.h"
#include "app/wardhook/module_global.h"
#include "app/wardhook/module_host.h"

namespace hl::wardhook {
namespace {

// Installed by the module's static initialisation, before anything else of the module exists,
// so that a crash anywhere in it is reported. Empty when it worked; otherwise why the module
// refuses to load (kept for the registration, since a throw here would end the host).
const std::string crash_reporter_failure = install_crash_reporter();

callback_registry& callbacks() {
  static callback_registry registry;
  return registry;
}

// Runs an export's body; nothing it throws may reach the host.
template <class Body>
napi_value guarded(Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    module_log().line(std::string("unexpected exception: ") + e.what());
  } catch (...) {
    module_log().line("unexpected exception");
  }
  return nullptr;
}

int slot_of(napi_env env, napi_callback_info info) {
  size_t argc = 0;
  void* data = nullptr;
  if (napi_get_cb_info(env, info, &argc, nullptr, nullptr, &data) != napi_ok) return 0;
  return static_cast<int>(reinterpret_cast<intptr_t>(data));
}

// The single argument of an export that takes one, checked for count and then for type; throws
// the matching TypeError and gives nothing otherwise.
bool one_argument(napi_env env, napi_callback_info info, napi_valuetype type,
                  const char* type_message, napi_value& argument) {
  size_t argc = 1;
  if (napi_get_cb_info(env, info, &argc, &argument, nullptr, nullptr) != napi_ok) return false;
  if (argc != 1) {
    napi_throw_type_error(env, nullptr, "One argument is required");
    return false;
  }
  napi_valuetype actual;
  if (napi_typeof(env, argument, &actual) != napi_ok || actual != type) {
    napi_throw_type_error(env, nullptr, type_message);
    return false;
  }
  return true;
}

// The one addon serves every environment that loads the module (the main thread and worker
// threads), so only the environment that started it stops it when it goes away: a worker that
// merely reads an address must not turn the kill switch off for the process.
std::mutex starter_mutex;
napi_env starter = nullptr;  // the environment of the last start, until a stop

napi_value start(napi_env env, napi_callback_info) {
  return guarded([env] {
    std::lock_guard lock(starter_mutex);
    module_addon().start();
    starter = env;
    return napi_value{};
  });
}

napi_value stop(napi_env, napi_callback_info) {
  return guarded([] {
    std::lock_guard lock(starter_mutex);
    module_addon().stop();
    starter = nullptr;
    return napi_value{};
  });
}

napi_value set_kill_switch(napi_env env, napi_callback_info info) {
  return guarded([&] {
    napi_value argument;
    bool state;
    if (!one_argument(env, info, napi_boolean, "First argument should be boolean state", argument) ||
        napi_get_value_bool(env, argument, &state) != napi_ok) {
      return napi_value{};
    }
    module_addon().set_kill_switch(state);
    return napi_value{};
  });
}

napi_value set_our_apps_path(napi_env env, napi_callback_info info) {
  return guarded([&] {
    napi_value argument;
    size_t length = 0;
    if (!one_argument(env, info, napi_string, "First argument should be apps path", argument) ||
        napi_get_value_string_utf16(env, argument, nullptr, 0, &length) != napi_ok) {
      return napi_value{};
    }
    std::vector<char16_t> buffer(length + 1);
    size_t copied = 0;
    if (napi_get_value_string_utf16(env, argument, buffer.data(), buffer.size(), &copied) !=
        napi_ok) {
      return napi_value{};
    }
    module_addon().set_our_apps_path(std::u16string(buffer.data(), copied));
    return napi_value{};
  });
}

napi_value address_of(napi_env env, napi_callback_info info, bool ipv6) {
  return guarded([&] {
    const std::string text = module_addon().address_text(slot_of(env, info), ipv6);
    napi_value result;
    if (napi_create_string_utf8(env, text.c_str(), NAPI_AUTO_LENGTH, &result) != napi_ok) {
      return napi_value{};
    }
    return result;
  });
}

napi_value get_ipv4_address(napi_env env, napi_callback_info info) {
  return address_of(env, info, false);
}

napi_value get_ipv6_address(napi_env env, napi_callback_info info) {
  return address_of(env, info, true);
}

napi_value register_callback(napi_env env, napi_callback_info info, bool ipv6) {
  return guarded([&] {
    napi_value function;
    if (!one_argument(env, info, napi_function, "First argument should be function", function)) {
      return napi_value{};
    }
    callbacks().replace(env, slot_of(env, info), ipv6, function);
    return napi_value{};
  });
}

napi_value register_ipv4_callback(napi_env env, napi_callback_info info) {
  return register_callback(env, info, false);
}

napi_value register_ipv6_callback(napi_env env, napi_callback_info info) {
  return register_callback(env, info, true);
}

void cleanup(void* environment) {
  guarded([environment] {
    std::lock_guard lock(starter_mutex);
    if (starter != static_cast<napi_env>(environment)) return napi_value{};
    module_addon().stop();
    starter = nullptr;
    return napi_value{};
  });
}

napi_property_descriptor method(const char* name, napi_callback function, intptr_t slot = 0) {
  return {name,    nullptr,     function, nullptr, nullptr, nullptr, napi_default,
          reinterpret_cast<void*>(slot)};
}

napi_value init(napi_env env, napi_value exports) {
  if (!crash_reporter_failure.empty()) {
    // Without its reporter the module does not load; the host sees an ordinary load error.
    napi_throw_error(env, nullptr, crash_reporter_failure.c_str());
    return nullptr;
  }
  const napi_property_descriptor properties[] = {
      method("start", start),
      method("stop", stop),
      method("setOurAppsPath", set_our_apps_path),
      method("setKillSwitch", set_kill_switch),
      method("getDefIf", get_ipv4_address, 0),
      method("getDefNonVPNIf", get_ipv4_address, 1),
      method("setOnDefIfChange", register_ipv4_callback, 0),
      method("setOnDefNonVPNIfChange", register_ipv4_callback, 1),
      method("getDefIf6", get_ipv6_address, 0),
      method("getDefNonVPNIf6", get_ipv6_address, 1),
      method("setOnDefIf6Change", register_ipv6_callback, 0),
      method("setOnDefNonVPNIf6Change", register_ipv6_callback, 1),
  };
  napi_define_properties(env, exports, std::size(properties), properties);
  napi_add_env_cleanup_hook(env, cleanup, env);
  define_host_exports(env, exports);
  return exports;
}

}  // namespace

addon_log& module_log() {
  static addon_log log;
  return log;
}

addon& module_addon() {
  static module_global<addon> instance(host().ports, module_log(), callbacks(),
                                       host().owner_tables);
  return instance.get();
}

}  // namespace hl::wardhook

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return hl::wardhook::init(env, exports);
}

namespace {

napi_module module_descriptor = {1, 0, __FILE__, napi_register_module_v1, "wardhook", nullptr, {}};

// Registering at load time serves hosts that look for a registration rather than the symbol.
const bool registered = (napi_module_register(&module_descriptor), true);

}  // namespace
