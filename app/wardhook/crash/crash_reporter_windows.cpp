// The Windows crash reporter. Installed by the module's static initialisation, it turns an
// unhandled structured exception, an unhandled exception that V8 reports, abort, std::terminate
// (where a pure virtual call of this module ends too), the run time's pure-call handler and an
// invalid parameter passed to the run time into the same end: "crash.dmp" (MiniDumpWriteDump)
// in the current directory and a report on standard error, then the process ends.
//
// The report, in this order:
//   EXCEPTION 0xc0000005 @ 0x00007FF6C0DE1234   structured exceptions only: code and address
//   Exception params: #0=0x1 #1=0x0             structured exceptions with parameters only
//   Stack trace (most recent call last) ...:    Backward's trace of the crashing thread
//   Module offsets (most recent call last):     each of its frames as module and offset
//
// The crashing thread only dumps and hands over: the trace is resolved and printed on the
// reporter thread, as the crashing thread may have no stack left (a stack overflow). Where that
// thread cannot serve (not running yet, or gone), the crashing thread prints the report itself.
//
// The loader lock: the module's static initialisation and its exit processing run under it, and
// a thread can neither begin nor end while another holds it. So a thread started during the
// module's load runs only once the load is over, and nothing that runs in exit processing may
// wait for a thread to end.
#include <windows.h>

#include <dbghelp.h>
#include <psapi.h>
#include <signal.h>
#include <stdlib.h>

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>

#include <backward.hpp>

#include "app/wardhook/crash/crash_hookup.h"
#include "base/error.h"

namespace hl::wardhook {
namespace {

constexpr wchar_t kDumpPath[] = L"crash.dmp";
constexpr size_t kTraceDepth = 32;
// A handler of the run time's hooks captures its own context: its own three frames are left out.
constexpr size_t kHookFrames = 3;
constexpr int kAbortStatus = 3;

enum class crash_status { running, crashed, normal_exit, ending };

// Process-wide state, made by install and never freed: a handler may still run while the
// module's destructors do.
struct reporter_state {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
  crash_status status = crash_status::running;  // under the lock
  DWORD claimer = 0;                            // the thread whose crash this is; under the lock
  bool recorded = false;  // its dump is written and its report printed; under the lock
  // Written by the claiming thread before it publishes crashed, read by the reporter after.
  CONTEXT context{};
  HANDLE crashed_thread = nullptr;
  size_t skip = 0;
  MINIDUMP_EXCEPTION_INFORMATION dump_info{};
  HANDLE reporter = nullptr;
  bool reporter_waiting = false;  // the reporter thread runs and waits for a crash; under the lock
  // A module's path in the report, long paths included: here rather than on the stack of a
  // thread that may have crashed for want of it. Used by the one thread that reports.
  wchar_t module_path[UNICODE_STRING_MAX_CHARS];
  char module_name[UNICODE_STRING_MAX_CHARS * 3];
};

reporter_state* state = nullptr;

void set_status(crash_status status) {
  AcquireSRWLockExclusive(&state->lock);
  state->status = status;
  ReleaseSRWLockExclusive(&state->lock);
  WakeAllConditionVariable(&state->changed);
}

// Waits under the lock while the status is `status`; gives the status that ended the wait.
crash_status wait_while(crash_status status) {
  AcquireSRWLockExclusive(&state->lock);
  while (state->status == status) {
    SleepConditionVariableSRW(&state->changed, &state->lock, INFINITE, 0);
  }
  const crash_status now = state->status;
  ReleaseSRWLockExclusive(&state->lock);
  return now;
}

void write_dump() {
  state->dump_info.ThreadId = GetCurrentThreadId();
  HANDLE file = CreateFileW(kDumpPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // Without exception pointers (the run time's hooks) the dump carries no exception stream.
  MINIDUMP_EXCEPTION_INFORMATION* info =
      state->dump_info.ExceptionPointers != nullptr ? &state->dump_info : nullptr;
  MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, info, nullptr,
                    nullptr);
  CloseHandle(file);
}

// Takes the crash for the calling thread; false when an earlier crash has it.
bool claim_crash() {
  AcquireSRWLockExclusive(&state->lock);
  const bool mine = state->claimer == 0;
  if (mine) state->claimer = GetCurrentThreadId();
  ReleaseSRWLockExclusive(&state->lock);
  return mine;
}

// Hands the recorded context to the reporter; false when it cannot take it: it has not begun
// (held back by the loader lock that a crash in the module's initialisation holds), it has ended
// (after unload or another report, or killed as the process ends), or it is ending.
bool publish_crash() {
  AcquireSRWLockExclusive(&state->lock);
  const bool waiting = state->status == crash_status::running && state->reporter_waiting &&
                       WaitForSingleObject(state->reporter, 0) == WAIT_TIMEOUT;
  if (waiting) state->status = crash_status::crashed;
  ReleaseSRWLockExclusive(&state->lock);
  if (waiting) WakeAllConditionVariable(&state->changed);
  return waiting;
}

void mark_recorded() {
  AcquireSRWLockExclusive(&state->lock);
  state->recorded = true;
  ReleaseSRWLockExclusive(&state->lock);
  WakeAllConditionVariable(&state->changed);
}

void print_parameters() {
  const EXCEPTION_POINTERS* pointers = state->dump_info.ExceptionPointers;
  if (pointers == nullptr || pointers->ExceptionRecord == nullptr) return;
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  const DWORD count = record.NumberParameters < EXCEPTION_MAXIMUM_PARAMETERS
                          ? record.NumberParameters
                          : EXCEPTION_MAXIMUM_PARAMETERS;
  if (count == 0) return;
  std::fputs("Exception params: ", stderr);
  for (DWORD i = 0; i < count; ++i) {
    std::fprintf(stderr, "#%lu=0x%" PRIxPTR " ", static_cast<unsigned long>(i),
                 static_cast<uintptr_t>(record.ExceptionInformation[i]));
  }
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

// DbgHelp names no function of this build, whose debug information is DWARF: each frame is
// printed again as its module's path and its offset in that module, which the build's own files
// turn into functions and lines (scripts/symbolize-crash). Found without the loader lock, which
// the crashing thread may hold: the region's base is the module's, and the path is read from the
// process's module list.
void print_module_offsets(backward::StackTrace& trace) {
  std::fputs("Module offsets (most recent call last):\n", stderr);
  for (size_t frame = trace.size(); frame-- > 0;) {
    const void* address = trace[frame].addr;
    MEMORY_BASIC_INFORMATION region{};
    DWORD length = 0;
    if (VirtualQuery(address, &region, sizeof region) == sizeof region &&
        region.Type == MEM_IMAGE) {
      length =
          GetModuleFileNameExW(GetCurrentProcess(), static_cast<HMODULE>(region.AllocationBase),
                               state->module_path, std::size(state->module_path));
    }
    const int name_length =
        length == 0
            ? 0
            : WideCharToMultiByte(CP_UTF8, 0, state->module_path, static_cast<int>(length),
                                  state->module_name, sizeof state->module_name, nullptr, nullptr);
    if (name_length == 0) {
      std::fprintf(stderr, "#%-2zu   %p outside any module\n", frame, address);
      continue;
    }
    const uintptr_t offset =
        reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(region.AllocationBase);
    std::fprintf(stderr, "#%-2zu   %.*s+0x%" PRIxPTR "\n", frame, name_length, state->module_name,
                 offset);
  }
  std::fflush(stderr);
}

// On the reporter thread while the crashing thread waits, or on the crashing thread itself.
void report_crash() {
  print_parameters();
  // Stack walking finds no frames unless the symbol handler has seen every loaded module.
  SymInitialize(GetCurrentProcess(), nullptr, TRUE);
  backward::Printer printer;
  backward::StackTrace trace;
  trace.set_machine_type(printer.resolver().machine_type());
  trace.set_thread_handle(state->crashed_thread);
  trace.load_here(kTraceDepth + state->skip, &state->context);
  trace.skip_n_firsts(state->skip);
  printer.address = true;
  printer.print(trace, std::cerr);
  std::cerr.flush();
  print_module_offsets(trace);
}

// On a thread that crashed after another: waits until that crash is dumped and reported, so that
// this one does not end the process under it. The claiming thread crashing again (abort after
// its own report) and the reporter thread go on at once: nothing they could wait for is left.
void await_earlier_crash() {
  const DWORD self = GetCurrentThreadId();
  AcquireSRWLockExclusive(&state->lock);
  if (self != state->claimer && self != GetThreadId(state->reporter)) {
    while (!state->recorded) SleepConditionVariableSRW(&state->changed, &state->lock, INFINITE, 0);
  }
  ReleaseSRWLockExclusive(&state->lock);
}

// On the crashing thread: the first crash dumps, hands the thread's context to the reporter
// thread and waits until the report is printed, or prints it here when the reporter cannot; a
// later one waits for that.
void record_crash(size_t skip, const CONTEXT* context, EXCEPTION_POINTERS* pointers) {
  if (!claim_crash()) {
    await_earlier_crash();
    return;
  }
  state->dump_info.ExceptionPointers = pointers;
  write_dump();
  if (context != nullptr) {
    state->context = *context;
  } else {
    RtlCaptureContext(&state->context);
  }
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                  &state->crashed_thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
  state->skip = skip;
  if (publish_crash()) {
    wait_while(crash_status::crashed);
  } else {
    report_crash();
  }
  mark_recorded();
}

DWORD WINAPI reporter_main(void*) {
  AcquireSRWLockExclusive(&state->lock);
  state->reporter_waiting = true;
  ReleaseSRWLockExclusive(&state->lock);
  if (wait_while(crash_status::running) == crash_status::crashed) report_crash();
  set_status(crash_status::ending);
  return 0;
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  std::fprintf(stderr, "EXCEPTION 0x%lx @ 0x%016" PRIXPTR "\n",
               static_cast<unsigned long>(record.ExceptionCode),
               reinterpret_cast<uintptr_t>(record.ExceptionAddress));
  std::fflush(stderr);
  record_crash(0, pointers->ContextRecord, pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

// V8 reports exceptions of its generated code through this callback.
int WINAPI on_v8_exception(EXCEPTION_POINTERS* pointers) {
  on_unhandled_exception(pointers);
  TerminateProcess(GetCurrentProcess(), 1);
  return EXCEPTION_CONTINUE_SEARCH;
}

// After a report the process ends as abort() ends it, with status 3, but without what abort()
// adds: its "abnormal program termination" message (a message box in a host without a console)
// and fault reporting. Run times that have _set_abort_behavior can be told to leave both out;
// msvcrt.dll, this build's run time, has no such switch and writes the message whenever its
// abort() runs, so the reporter does not call it.
[[noreturn]] void fatal() {
  record_crash(kHookFrames, nullptr, nullptr);
  _exit(kAbortStatus);
}

void on_abort_signal(int) {
  fatal();
}
void on_terminate() {
  fatal();
}
void on_pure_call() {
  fatal();
}
void on_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {
  fatal();
}

// v8::V8::SetUnhandledExceptionCallback, exported by the executable that hosts Node.js; a host
// without it (not Node.js) leaves that entry out.
void hook_v8() {
  using callback = int (*)(EXCEPTION_POINTERS*);
  using setter = void (*)(callback);
  const FARPROC found =
      GetProcAddress(GetModuleHandleW(nullptr),
                     "?SetUnhandledExceptionCallback@V8@v8@@SAXP6AHPEAU_EXCEPTION_POINTERS@@@Z@Z");
  if (found != nullptr) reinterpret_cast<setter>(reinterpret_cast<void*>(found))(on_v8_exception);
}

// The unload step, from the module's exit processing: the idle reporter is told to end, and a
// crash after this reports on its own thread. It does not wait for the reporter, as that runs
// under the loader lock; the module is pinned, so this is the process's end, where the system
// has ended the reporter already.
void unload() {
  AcquireSRWLockExclusive(&state->lock);
  if (state->status == crash_status::running) state->status = crash_status::normal_exit;
  ReleaseSRWLockExclusive(&state->lock);
  WakeAllConditionVariable(&state->changed);
}

// The handlers stay with the process, so the code they run must stay too: a host that frees the
// module (Node.js does when the worker thread that loaded it ends) would leave them pointing into
// unmapped memory, and the module's exit processing would run under the loader lock while the
// process goes on. Pinned, the module is never unloaded before the process ends.
bool pin_module() {
  HMODULE self = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&pin_module)),
                            &self) != FALSE;
}

}  // namespace

std::string install_crash_reporter() {
  if (state != nullptr) return {};
  if (!pin_module()) return "cannot keep the module loaded: " + systemMessage(GetLastError());
  state = new reporter_state;
  state->reporter = CreateThread(nullptr, 0, reporter_main, nullptr, 0, nullptr);
  if (state->reporter == nullptr) {
    delete state;
    state = nullptr;
    return "resource unavailable try again";
  }
  SetUnhandledExceptionFilter(on_unhandled_exception);
  hook_v8();
  signal(SIGABRT, on_abort_signal);
  std::set_terminate(on_terminate);
  _set_purecall_handler(on_pure_call);
  _set_invalid_parameter_handler(on_invalid_parameter);
  std::atexit(unload);
  return {};
}

}  // namespace hl::wardhook
