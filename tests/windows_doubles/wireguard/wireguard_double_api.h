// The test exports of the wireguard.dll double, beside WireGuardNT's own.
#pragma once

#include <cstdint>

#include "platform/wireguardnt_abi.h"

namespace wireguard_double {

// Environment variables naming a file that the double appends its record to, and the faults to
// inject ("Function:nth:code" entries separated by ';').
inline constexpr char kRecordVariable[] = "WIREGUARD_DOUBLE_RECORD";
inline constexpr char kFaultsVariable[] = "WIREGUARD_DOUBLE_FAULTS";

// Forgets the record and the injected failures.
using ResetFn = void (*)();
// The calls so far as text, one a line (see driver_double::copyOut for the buffer).
using RecordFn = uint32_t (*)(char* buffer, uint32_t size);
// The `nth` next call of the WireGuardNT function `function` fails with `error`.
using FailCallFn = void (*)(const char* function, uint32_t nth, uint32_t error);
// Calls the program's logger with `message` from `threads` threads at once.
using LogFn = void (*)(int32_t level, const wireguard::Char* message, uint32_t threads);
// The next `times` answers of ERROR_MORE_DATA are each followed by one more peer, as when peers
// are added while a program reads.
using GrowOnReadFn = void (*)(uint32_t times);

}  // namespace wireguard_double
