// The test exports of the ndisapi.dll double, beside the kit's own: adapters whose wires are
// in-memory queues. A test puts a frame on an adapter's wire or hands one to its stack, and reads
// where the driver and the user-mode filter sent it. Every record the double reads or writes is
// read at the kit's published offsets, written out here a second time, so that a layout that
// differs from them fails.
#pragma once

#include <cstdint>

namespace ndisapi_double {

// The end a frame reached: the adapter's wire, its stack, or dropped by the static table.
enum End : int32_t { kNetwork = 0, kStack = 1, kDropped = 2 };

// Back to two loaded adapters with no table, no queue, no record and no misbehaviour.
using ResetFn = void (*)();
// Whether the driver's device opens.
using SetLoadedFn = void (*)(int32_t loaded);
// Adapter `index` (0 or 1) gets this internal name and MAC.
using SetAdapterFn = void (*)(int32_t index, const char* internalName, const uint8_t* mac);
// The adapter's handle in the driver's list.
using AdapterHandleFn = uint64_t (*)(int32_t index);
// A frame from the stack to the network (outgoing) or from the wire (incoming), judged by the
// static table and the adapter's mode as the driver would; one longer than the driver's buffers
// hold is not taken.
using InjectFn = void (*)(int32_t index, int32_t outgoing, const uint8_t* frame, uint32_t size);
// Takes the oldest frame that reached `end` of the adapter and copies it into `buffer`: its size,
// or 0 when none did or it does not fit (it then stays).
using TakeFn = uint32_t (*)(int32_t index, int32_t end, uint8_t* buffer, uint32_t size);
// Frames waiting in the adapter's user-mode queue.
using QueuedFn = uint32_t (*)(int32_t index);
// Whether user mode is done with the adapter's diverted frames: none queued, and the reader has
// come back to wait since it last read.
using IdleFn = int32_t (*)(int32_t index);
// The adapter's mode flags.
using ModeFn = uint32_t (*)(int32_t index);
// The table loaded last, one entry a line; the length it needs (see driver_double::copyOut).
using TableFn = uint32_t (*)(char* buffer, uint32_t size);
// The bytes of the record the last `call` (SetAdapterMode, ReadPackets, SendPacketsToAdapter,
// SendPacketsToMstcp) was handed, as far as the kit's layout says it reaches; the size it needs.
using LastRequestFn = uint32_t (*)(const char* call, uint8_t* buffer, uint32_t size);
// The calls so far, one a line.
using RecordFn = uint32_t (*)(char* buffer, uint32_t size);
// The `nth` next call of `function` fails with `error`.
using FailCallFn = void (*)(const char* function, uint32_t nth, uint32_t error);
// Misbehaviour: reads report more packets than asked; the adapter list counts 33; adapter 0's
// name fills its field without a terminator.
using MisbehaveFn = void (*)(int32_t excessRead, int32_t excessAdapters, int32_t unterminated);
// Every adapter reports `count` RAS links (link i: remote MAC 02:00:00:00:00:i, local
// 02:00:00:00:01:i, address 10.0.0.i at byte 584 of its protocol buffer); above 256, that count
// with 256 links written.
using SetRasLinksFn = void (*)(uint32_t count);
// Adapter `index` leaves the list (the list-change event is set); its reads fail from then on.
using RemoveAdapterFn = void (*)(int32_t index);
// Driver objects open now.
using OpenObjectsFn = int32_t (*)();

}  // namespace ndisapi_double
