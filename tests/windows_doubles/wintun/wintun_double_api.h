// The test exports of the wintun.dll double, beside Wintun's own: a test writes the packets that
// the system's stack routes into the adapter, reads the packets the session sent, and breaks the
// double on purpose. They act on the session started last.
#pragma once

#include <cstdint>

#include "platform/wintun_abi.h"

namespace wintun_double {

// Environment variables naming a file that the double appends its record to, and the faults to
// inject ("Function:nth:code" entries separated by ';'), for a double inside a program that a
// test runs as a process of its own.
inline constexpr char kRecordVariable[] = "WINTUN_DOUBLE_RECORD";
inline constexpr char kFaultsVariable[] = "WINTUN_DOUBLE_FAULTS";
// A file that, when this variable names it, the double writes the loopback port of its packet
// relay into (packet_relay.h) as each session starts.
inline constexpr char kRelayVariable[] = "WINTUN_DOUBLE_RELAY";

// Forgets the record and the injected failures.
using ResetFn = void (*)();
// The calls so far as text, one a line (see driver_double::copyOut for the buffer).
using RecordFn = uint32_t (*)(char* buffer, uint32_t size);
// The `nth` next call of the Wintun function `function` fails with `error`.
using FailCallFn = void (*)(const char* function, uint32_t nth, uint32_t error);
// Puts one packet into the session's receive ring. FALSE with ERROR_BUFFER_OVERFLOW when the ring
// has no room, ERROR_INVALID_HANDLE without a session.
using WritePacketFn = int32_t (*)(const uint8_t* packet, uint32_t size);
// Takes the oldest packet the session sent, waiting up to `timeoutMs`: its size, or 0 when none
// came. A packet longer than `size` is taken and reported with its size, but not copied.
using ReadPacketFn = uint32_t (*)(uint8_t* buffer, uint32_t size, uint32_t timeoutMs);
// Packets the session sent that wait in the send ring.
using SentCountFn = uint32_t (*)();
// From now on the session's receive ring reads as corrupt (ERROR_INVALID_DATA).
using CorruptRingFn = void (*)();
// Calls the program's logger with `message` from `threads` threads at once.
using LogFn = void (*)(int32_t level, const wintun::Char* message, uint32_t threads);

}  // namespace wintun_double
