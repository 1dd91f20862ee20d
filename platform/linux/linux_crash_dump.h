// Crash dumps on Linux: a compact file of our own instead of a minidump.
//
// Layout, all integers little-endian (the byte order of every machine this backend builds for):
//
//   offset  size  field
//   0       8     magic "hlcrash" and a zero byte
//   8       4     format version, 1
//   12      4     machine, the ELF e_machine number (62 x86-64, 183 AArch64)
//   16      4     signal number, 0 when the crash came through no signal
//   20      4     si_code of the signal (signed)
//   24      8     fault address, si_addr of the signal
//   32      4     process id
//   36      4     crashing thread id
//   40      4     register count R, 0 when no context was captured
//   44      4     zero
//   48      8*R   general registers in the order of the machine's mcontext
//                 (x86-64: gregs[REG_R8] .. gregs[REG_CR2]; AArch64: x0..x30, sp, pc, pstate)
//   then the stack window around the stack pointer:
//           8     window start address (stack pointer - 256, so a leaf's red zone is included)
//           4     window length L (256 + 16384, or 0 without a context)
//           4     piece count P: the window cut at 4 KiB boundaries
//           L     the window's bytes; a piece that could not be read is written as zeros
//           P     one byte per piece: 1 read, 0 unreadable
#pragma once

#include "platform/crash_dump.h"

namespace hl {

class LinuxCrashDump final : public CrashDumpWriter {
 public:
  void write(const char* path, const CrashDumpRequest& request) noexcept override;
};

}  // namespace hl
