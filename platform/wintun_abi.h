// wintun.dll's exports as the library declares them, bound by name at run time. On x64 every
// Windows calling convention is the one convention, so these plain types call the exports.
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
struct Session;  // opaque to callers
using SessionHandle = Session*;

inline constexpr uint32_t kMinRingCapacity = 0x20000;
inline constexpr uint32_t kMaxRingCapacity = 0x4000000;
inline constexpr uint32_t kMaxIpPacketSize = 0xFFFF;

// A fixed underlying type keeps any level Wintun may pass a valid value, not only these three.
enum class LoggerLevel : int32_t { kInfo = 0, kWarning = 1, kError = 2 };

// Called by Wintun on any thread with one log message; the timestamp counts 100 ns since 1601.
using LoggerCallback = void (*)(LoggerLevel level, uint64_t timestamp, const Char* message);

// Failures return null, false or 0 and leave the reason in the thread's last error.
using SetLoggerFn = void (*)(LoggerCallback callback);
// A null requested GUID lets Wintun pick one.
using CreateAdapterFn = AdapterHandle (*)(const Char* name, const Char* tunnelType,
                                          const Guid* requestedGuid);
// Releases the adapter; an adapter this process created is removed with it.
using CloseAdapterFn = void (*)(AdapterHandle adapter);
using GetAdapterLuidFn = void (*)(AdapterHandle adapter, uint64_t* luid);
using GetRunningDriverVersionFn = uint32_t (*)();
// `capacity`: a power of two from kMinRingCapacity to kMaxRingCapacity.
using StartSessionFn = SessionHandle (*)(AdapterHandle adapter, uint32_t capacity);
using EndSessionFn = void (*)(SessionHandle session);
// The session's own event (never closed by the caller), set when packets may be waiting.
using GetReadWaitEventFn = void* (*)(SessionHandle session);
// Null with ERROR_NO_MORE_ITEMS when the ring is empty, ERROR_HANDLE_EOF when the adapter is
// going, ERROR_INVALID_DATA when the ring is corrupt.
using ReceivePacketFn = uint8_t* (*)(SessionHandle session, uint32_t* packetSize);
using ReleaseReceivePacketFn = void (*)(SessionHandle session, const uint8_t* packet);
// Null with ERROR_BUFFER_OVERFLOW when the ring is full, ERROR_HANDLE_EOF when the adapter is
// going. The order of these calls is the order the packets leave in.
using AllocateSendPacketFn = uint8_t* (*)(SessionHandle session, uint32_t packetSize);
using SendPacketFn = void (*)(SessionHandle session, const uint8_t* packet);

}  // namespace wintun
