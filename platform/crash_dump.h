// Writing the dump of a crashed thread (MiniDumpWriteDump on Windows).
#pragma once

#include <cstdint>

namespace hl {

// What a crash handler knows about the crash. Plain data, so that a signal handler can fill it
// without allocating.
struct CrashDumpRequest {
  int signal = 0;                   // 0 when the crash came through no signal (terminate)
  int code = 0;                     // the signal's si_code
  std::uintptr_t faultAddress = 0;  // the signal's si_addr
  int threadId = 0;                 // the crashing thread (its kernel id on Linux)
  // The crashing thread's registers as the handler got them (a ucontext_t on Linux); null when
  // none were captured.
  const void* machineContext = nullptr;
};

class CrashDumpWriter {
 public:
  virtual ~CrashDumpWriter() = default;
  // Creates `path`, replacing an existing file, and writes the dump into it. Runs on the crashing
  // thread, inside a signal handler: async-signal-safe, allocates nothing, never throws. A dump
  // that cannot be written is left out (or left short) without a report.
  virtual void write(const char* path, const CrashDumpRequest& request) noexcept = 0;
};

}  // namespace hl
