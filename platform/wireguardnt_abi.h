// wireguard.dll's exports as the library declares them, bound by name at run time. The logger
// and the GUID are Wintun's shapes; the configuration buffer's layout is in wireguardnt_layout.h.
#pragma once

#include <cstdint>

#include "platform/wintun_abi.h"

namespace wireguard {

using Char = wintun::Char;
using Guid = wintun::Guid;
using LoggerLevel = wintun::LoggerLevel;
using LoggerCallback = wintun::LoggerCallback;

struct Adapter;  // opaque to callers
using AdapterHandle = Adapter*;
using Bool = int32_t;  // BOOL: non-zero on success

inline constexpr uint32_t kLogOff = 0, kLogOn = 1;
inline constexpr uint32_t kStateDown = 0, kStateUp = 1;

// Failures return null, FALSE or 0 and leave the reason in the thread's last error.
using SetLoggerFn = void (*)(LoggerCallback callback);
using CreateAdapterFn = AdapterHandle (*)(const Char* name, const Char* tunnelType,
                                          const Guid* requestedGuid);
using CloseAdapterFn = void (*)(AdapterHandle adapter);
using GetAdapterLuidFn = void (*)(AdapterHandle adapter, uint64_t* luid);
using GetRunningDriverVersionFn = uint32_t (*)();
using SetAdapterLoggingFn = Bool (*)(AdapterHandle adapter, uint32_t logState);
using SetAdapterStateFn = Bool (*)(AdapterHandle adapter, uint32_t state);
using GetAdapterStateFn = Bool (*)(AdapterHandle adapter, uint32_t* state);
// `bytes`: the whole buffer's length.
using SetConfigurationFn = Bool (*)(AdapterHandle adapter, const void* configuration,
                                    uint32_t bytes);
// `bytes` in: the buffer's size; out: the size needed. FALSE with ERROR_MORE_DATA when it is
// too small.
using GetConfigurationFn = Bool (*)(AdapterHandle adapter, void* configuration, uint32_t* bytes);

}  // namespace wireguard
