// The three Wintun entry points that adapterprep binds, as the library exports them.
#pragma once

#include <cstdint>

namespace wintun {

// Wintun's strings are NUL-terminated UTF-16; char16_t is a 16-bit unit on every platform, unlike
// wchar_t.
using Char = char16_t;

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

struct Adapter;  // opaque to callers
using AdapterHandle = Adapter*;

// A fixed underlying type keeps any level Wintun may pass a valid value, not only these three.
enum class LoggerLevel : int32_t { kInfo = 0, kWarning = 1, kError = 2 };

// Called by Wintun on any thread with one log message.
using LoggerCallback = void (*)(LoggerLevel level, uint64_t timestamp, const Char* message);

using SetLoggerFn = void (*)(LoggerCallback callback);
// Null on failure; a null requested GUID lets Wintun pick one.
using CreateAdapterFn = AdapterHandle (*)(const Char* name, const Char* tunnelType,
                                          const Guid* requestedGuid);
// Releases the adapter; an adapter this process created is removed with it.
using CloseAdapterFn = void (*)(AdapterHandle adapter);

}  // namespace wintun
