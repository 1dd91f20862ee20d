// The addon's crash reporter. Once installed, a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE),
// SIGABRT or a call of std::terminate (which is also where a pure virtual call ends) writes
// "crash.dmp" to the current directory through the dump port and prints a report to standard
// error; then the process ends as it would have without the reporter. A fault signal goes first
// to the handler the host had installed before (Node.js turns WebAssembly bounds faults into
// exceptions there) and is reported only when that handler does not deal with it.
//
// The report, in this order:
//   SIGNAL SIGSEGV @ 0x00005581C0DE1234     fatal signals only, from the handler: the signal and
//                                          the instruction address, 16 upper-case hex digits
//   Signal params: #0=0x1 #1=0x7f01a000    fatal signals only: si_code and si_addr in lower-case
//                                          hex, each entry followed by a blank
//   Stack trace (most recent call last) in thread 4242:
//   #1 ...                                 Backward's trace of the crashing thread, with addresses
//
// The crashing thread only dumps and hands over; symbolising and printing happen on the
// `reporter_thread`, because the crashing thread may have no stack left (a stack overflow).
//
// Windows has further entries that this build leaves out, as Linux has no counterpart: the
// unhandled-exception filter (here the fatal signals), V8's unhandled-exception callback, the
// run time's abort behaviour, and its pure-call and invalid-parameter handlers.
#pragma once

#include <cstdint>

#include "platform/crash_dump.h"

namespace hl::wardhook {

enum class crash_status : std::uint32_t { running = 0, crashed = 1, normal_exit = 2, ending = 3 };

namespace crash_reporter {

// Installs the reporter for the whole process; later calls do nothing. `dump` must live as long
// as the process. Throws std::system_error (resource_unavailable_try_again) when the reporter
// thread cannot start; nothing is installed then, and a later call tries again. Gives the calling
// thread an alternate signal stack and registers the unload step (the reporter thread ends and is
// joined) with the process's exit processing.
void install(CrashDumpWriter& dump);

// Gives the calling thread an alternate signal stack for the rest of its life, so that a stack
// overflow on it is still reported. Threads that never call this are reported too, unless their
// stack is exhausted. Idempotent per thread; does nothing when no memory is left.
void use_alternate_stack();

// running before install.
crash_status status();

namespace testing {
// Runs on the reporter thread at the start of a report, so that a test can crash the reporter
// itself. Null removes it.
void set_report_prelude(void (*prelude)());
}  // namespace testing

}  // namespace crash_reporter
}  // namespace hl::wardhook
