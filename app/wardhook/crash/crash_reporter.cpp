#include "app/wardhook/crash/crash_reporter.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <system_error>
#include <thread>

#include <backward.hpp>

namespace hl::wardhook {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr char kDumpPath[] = "crash.dmp";
constexpr std::size_t kTraceDepth = 32;
// on_terminate captures its own context, so the trace's first frame is on_terminate itself.
constexpr std::size_t kTerminateSkip = 1;
constexpr std::size_t kAlternateStackSize = 64 * 1024;

constexpr auto kRunning = static_cast<std::uint32_t>(crash_status::running);
constexpr auto kCrashed = static_cast<std::uint32_t>(crash_status::crashed);
constexpr auto kNormalExit = static_cast<std::uint32_t>(crash_status::normal_exit);
constexpr auto kEnding = static_cast<std::uint32_t>(crash_status::ending);

// Process-wide state, allocated by install() and never freed: a handler may still run while
// static destructors do.
struct reporter_state {
  // The hand-over between a crashing thread and the reporter thread. A mutex and a condition
  // variable are not async-signal-safe, so the status is one word, read and written atomically,
  // that both sides wait on with futex calls.
  alignas(4) std::uint32_t status = kRunning;
  // Kernel id of the thread whose crash is dumped and reported; 0 until the first crash.
  alignas(4) std::int32_t claimer = 0;
  alignas(4) std::int32_t reporter_tid = 0;
  CrashDumpWriter* dump = nullptr;
  // The process that started the reporter thread. A child forked from it has no reporter thread:
  // its crashes are dumped but never wait, and its exit joins nothing.
  pid_t process_id = 0;
  // Written by the crashing thread before it publishes crashed (release), read by the reporter
  // after it sees crashed (acquire).
  ucontext_t context{};
  siginfo_t info{};
  bool has_info = false;  // a fatal signal with its parameters, rather than abort or terminate
  std::int32_t crashing_tid = 0;
  std::size_t skip = 0;
  void* error_address = nullptr;
  std::atomic<void (*)()> prelude{nullptr};
  // The host's handlers of the fault signals from before install, in kFatalSignals order. Written
  // once before the reporter's handlers are installed.
  struct sigaction previous[std::size(kFatalSignals)] = {};
  // Set once a one-shot (SA_RESETHAND) handler of `previous` has had its call.
  std::atomic<bool> one_shot_used[std::size(kFatalSignals)] = {};
  std::thread reporter_thread;
};

std::atomic<reporter_state*> installed{nullptr};

std::int32_t current_thread_id() {
  return static_cast<std::int32_t>(syscall(SYS_gettid));
}

std::uint32_t load_status(reporter_state& s) {
  return std::atomic_ref(s.status).load(std::memory_order_acquire);
}

void futex_wait(std::uint32_t* word, std::uint32_t value) {
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void wake_all(reporter_state& s) {
  syscall(SYS_futex, &s.status, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void set_status(reporter_state& s, std::uint32_t value) {
  std::atomic_ref(s.status).store(value, std::memory_order_release);
  wake_all(s);
}

bool change_status(reporter_state& s, std::uint32_t from, std::uint32_t to) {
  bool changed =
      std::atomic_ref(s.status).compare_exchange_strong(from, to, std::memory_order_acq_rel);
  if (changed) wake_all(s);
  return changed;
}

// Blocks while the status is one of the two values (give the same twice for one).
void wait_while(reporter_state& s, std::uint32_t a, std::uint32_t b) {
  for (std::uint32_t now = load_status(s); now == a || now == b; now = load_status(s))
    futex_wait(&s.status, now);
}

// A plain byte copy that neither a sanitizer interceptor nor its instrumentation sees: the
// source is a signal frame on a stack whose shadow may still carry old poison.
__attribute__((no_sanitize("address"))) void copy_unchecked(void* to, const void* from,
                                                            std::size_t size) {
  auto* out = static_cast<volatile unsigned char*>(to);
  const auto* in = static_cast<const volatile unsigned char*>(from);
  for (std::size_t i = 0; i < size; ++i) out[i] = in[i];
}

// A line built without allocating, for the signal handler.
class fixed_line {
 public:
  void add(const char* text) {
    while (*text != '\0' && size_ < sizeof text_) text_[size_++] = *text++;
  }
  void add_hex(std::uint64_t value, int digits, bool upper) {
    const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[16];
    int n = 0;
    do {
      reversed[n++] = alphabet[value & 0xf];
      value >>= 4;
    } while (value != 0 || n < digits);
    while (n > 0 && size_ < sizeof text_) text_[size_++] = reversed[--n];
  }
  void write_to(int fd) const {
    for (std::size_t done = 0; done < size_;) {
      ssize_t n = write(fd, text_ + done, size_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  char text_[128];
  std::size_t size_ = 0;
};

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

std::uintptr_t instruction_address(const ucontext_t& context) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return context.uc_mcontext.pc;
#else
#error "the crash reporter knows the instruction pointer of x86-64 and AArch64 only"
#endif
}

// The exception line; async-signal-safe (a stack buffer and write).
void write_signal_line(int signal, const ucontext_t* context, const siginfo_t* info) {
  std::uintptr_t address = context != nullptr ? instruction_address(*context)
                           : info != nullptr  ? reinterpret_cast<std::uintptr_t>(info->si_addr)
                                              : 0;
  fixed_line line;
  line.add("SIGNAL ");
  line.add(signal_name(signal));
  line.add(" @ 0x");
  line.add_hex(address, 16, true);
  line.add("\n");
  line.write_to(STDERR_FILENO);
}

// On the crashing thread: dump, hand over to the reporter thread and wait for the report. Runs in
// a signal handler (or the terminate handler) and is async-signal-safe: atomic operations on plain
// words, the futex, gettid and the dump port's open, write and close system calls, and copies into
// storage allocated at install time. Only the first crash is dumped and reported; a handler waits
// only while a report it can expect is still to come, so none hangs on a reporter that is gone.
void record_crash(int signal, const siginfo_t* info, const ucontext_t* context, std::size_t skip) {
  reporter_state* s = installed.load(std::memory_order_acquire);
  if (s == nullptr) return;
  std::int32_t self = current_thread_id();
  // The reporter crashed while reporting: no one is left to report it, and waiting for itself
  // would hang; the default handling ends the process with what was printed so far.
  if (self == std::atomic_ref(s->reporter_tid).load(std::memory_order_acquire)) return;

  std::int32_t claimer = 0;
  if (!std::atomic_ref(s->claimer)
           .compare_exchange_strong(claimer, self, std::memory_order_acq_rel)) {
    // The same thread again (the abort that follows a reported terminate): its report is done.
    if (claimer == self) return;
    // Another thread's crash: let its report finish, its handler then ends the process. After
    // the report, once the reporter has ended at exit, or without a reporter in this process,
    // this returns at once.
    if (getpid() == s->process_id) wait_while(*s, kRunning, kCrashed);
    return;
  }

  if (context != nullptr) copy_unchecked(&s->context, context, sizeof s->context);
  if (info != nullptr) copy_unchecked(&s->info, info, sizeof s->info);
  s->has_info = info != nullptr && signal != SIGABRT;
  s->error_address = s->has_info ? info->si_addr : nullptr;
  s->crashing_tid = self;
  s->skip = skip;

  CrashDumpRequest request;
  request.signal = signal;
  request.code = info != nullptr ? info->si_code : 0;
  request.faultAddress = info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
  request.threadId = self;
  request.machineContext = context != nullptr ? &s->context : nullptr;
  s->dump->write(kDumpPath, request);

  // No reporter: a forked child, or a crash during exit processing after the reporter has ended.
  // The dump is all there is.
  if (getpid() != s->process_id || !change_status(*s, kRunning, kCrashed)) return;
  wait_while(*s, kCrashed, kCrashed);
}

void on_fatal_signal(int signal, siginfo_t* info, void* raw_context);

// The host may turn a fault into something it survives, as Node.js turns an out-of-bounds
// WebAssembly access into a RangeError: its handler from before ours gets the signal first. True
// when it dealt with it. A handler that gives up resets the signal to the default (and may raise
// it again, pending until this handler returns); a handler that returns with ours still installed
// dealt with it: the instruction is retried or execution goes on where it sent it. The default and
// an ignored fault (which would only fault again) leave the signal to us; an ignored signal that
// was sent (kill, raise) is dealt with. SIG_DFL and SIG_IGN may be on record with SA_SIGINFO, so
// they are told apart from handlers whatever the flags say. A one-shot handler (SA_RESETHAND)
// gets only the first signal, as without us: the default action it counts on is ours after that.
bool previous_handler_dealt_with(int signal, siginfo_t* info, void* raw_context) {
  reporter_state* s = installed.load(std::memory_order_acquire);
  if (s == nullptr) return false;
  std::size_t i = 0;
  while (i < std::size(kFatalSignals) && kFatalSignals[i] != signal) ++i;
  if (i == std::size(kFatalSignals)) return false;
  const struct sigaction* previous = &s->previous[i];
  if (previous->sa_handler == SIG_DFL) return false;
  if (previous->sa_handler == SIG_IGN) return info != nullptr && info->si_code <= 0;
  if ((previous->sa_flags & SA_RESETHAND) != 0 && s->one_shot_used[i].exchange(true)) return false;
  if ((previous->sa_flags & SA_SIGINFO) != 0) {
    previous->sa_sigaction(signal, info, raw_context);
  } else {
    previous->sa_handler(signal);
  }
  struct sigaction now {};
  if (sigaction(signal, nullptr, &now) != 0) return false;
  return (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == on_fatal_signal;
}

// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, on the thread's alternate stack when it has one.
// A fault goes to the host's own handler first and is reported only when that does not deal with
// it. Async-signal-safe: the host's handler, record_crash, write, sigaction and tgkill.
void on_fatal_signal(int signal, siginfo_t* info, void* raw_context) {
  int saved_errno = errno;
  if (previous_handler_dealt_with(signal, info, raw_context)) {
    errno = saved_errno;
    return;
  }
  const auto* context = static_cast<const ucontext_t*>(raw_context);
  if (signal != SIGABRT) write_signal_line(signal, context, info);
  record_crash(signal, info, context, 0);

  // The default handling: a fault happens again when the instruction is retried and now kills;
  // a signal that was sent (abort, raise, kill) is sent again, delivered once this returns.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  if (info == nullptr || info->si_code <= 0)
    syscall(SYS_tgkill, getpid(), current_thread_id(), signal);
  errno = saved_errno;
}

[[noreturn]] __attribute__((noinline)) void on_terminate() noexcept {
  ucontext_t context;
  getcontext(&context);
  record_crash(0, nullptr, &context, kTerminateSkip);
  std::abort();
}

// Backward names the thread that loads a trace; ours is loaded by the reporter for another one.
class crashed_thread_trace : public backward::StackTrace {
 public:
  explicit crashed_thread_trace(std::size_t thread_id) : thread_id_(thread_id) {}
  std::size_t thread_id() const { return thread_id_; }

 private:
  std::size_t thread_id_;
};

// Standard error without stdio: the crashed thread may hold the lock of stderr.
class stderr_buffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    std::streamsize done = 0;
    while (done < size) {
      ssize_t n = write(STDERR_FILENO, data + done, static_cast<std::size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    return done;
  }
};

// On the reporter thread, with the crashing thread parked in its handler: its stack and the
// saved context stay as they were.
void report_crash(reporter_state& s) {
  if (auto prelude = s.prelude.load()) prelude();
  stderr_buffer buffer;
  std::ostream out(&buffer);
  if (s.has_info) {
    out << "Signal params: #0=0x" << std::hex << static_cast<unsigned>(s.info.si_code) << " #1=0x"
        << reinterpret_cast<std::uintptr_t>(s.info.si_addr) << std::dec << " \n";
  }
  // Backward leaves the main thread unnamed; so do we.
  crashed_thread_trace trace(s.crashing_tid == getpid() ? 0 : s.crashing_tid);
  trace.load_here(kTraceDepth + s.skip, &s.context, s.error_address);
  trace.skip_n_firsts(s.skip);
  backward::Printer printer;
  printer.address = true;
  printer.print(trace, out);
  out.flush();
}

void reporter_main(reporter_state* s) noexcept {
  // Signals meant for the process go to other threads; faults of this one still reach us.
  sigset_t mask;
  sigfillset(&mask);
  for (int signal : kFatalSignals) sigdelset(&mask, signal);
  sigdelset(&mask, SIGABRT);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  std::atomic_ref(s->reporter_tid).store(current_thread_id(), std::memory_order_release);

  wait_while(*s, kRunning, kRunning);
  if (load_status(*s) == kCrashed) {
    try {
      report_crash(*s);
    } catch (...) {
      // Failures of the report leave its output out; the crashed thread still has to go on.
    }
  }
  set_status(*s, kEnding);
}

// Module unload or process exit.
void unload() noexcept {
  reporter_state* s = installed.load(std::memory_order_acquire);
  if (s == nullptr) return;
  if (getpid() != s->process_id) return;  // a forked child: the thread is not in this process
  // Fails only when a crash is being reported; then the join waits for the report.
  change_status(*s, kRunning, kNormalExit);
  try {
    if (s->reporter_thread.joinable() && s->reporter_thread.get_id() != std::this_thread::get_id())
      s->reporter_thread.join();
  } catch (...) {
    // An exit handler must not throw; a thread that cannot be joined ends with the process.
  }
}

// An alternate signal stack with a guard page below it, so that overrunning it faults.
class alternate_stack {
 public:
  alternate_stack() {
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t size = kAlternateStackSize;
    long minimum = sysconf(_SC_SIGSTKSZ);
    if (minimum > 0 && static_cast<std::size_t>(minimum) > size)
      size = (static_cast<std::size_t>(minimum) + page - 1) / page * page;
    void* memory = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = size;
    if (sigaltstack(&stack, &previous_) != 0) {
      munmap(memory, size + page);
      return;
    }
    memory_ = memory;
    mapped_ = size + page;
    ours_ = stack.ss_sp;
  }
  // Gives back the stack the thread had before (a sanitizer's, for one), so that whoever set it
  // up finds it again at thread exit.
  ~alternate_stack() {
    if (memory_ == nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == ours_) {
      stack_t restore = previous_;
      restore.ss_flags &= SS_DISABLE;
      if (sigaltstack(&restore, nullptr) != 0) return;  // still in use: leave it mapped
    }
    munmap(memory_, mapped_);
  }
  alternate_stack(const alternate_stack&) = delete;
  alternate_stack& operator=(const alternate_stack&) = delete;

 private:
  void* memory_ = nullptr;
  std::size_t mapped_ = 0;
  void* ours_ = nullptr;
  stack_t previous_{};
};

}  // namespace

namespace crash_reporter {

void install(CrashDumpWriter& dump) {
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);
  if (installed.load(std::memory_order_acquire) != nullptr) return;

  auto state = std::make_unique<reporter_state>();
  state->dump = &dump;
  state->process_id = getpid();
  try {
    state->reporter_thread = std::thread(reporter_main, state.get());
  } catch (const std::system_error&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  installed.store(state.release(), std::memory_order_release);

  use_alternate_stack();
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A fault inside the handler then kills at once instead of entering it again.
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) sigaddset(&action.sa_mask, signal);
  sigaddset(&action.sa_mask, SIGABRT);
  reporter_state* s = installed.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    sigaction(kFatalSignals[i], nullptr, &s->previous[i]);
  }
  for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
  sigaction(SIGABRT, &action, nullptr);
  std::set_terminate(on_terminate);
  std::atexit(unload);
}

void use_alternate_stack() {
  thread_local std::optional<alternate_stack> stack;
  if (!stack) stack.emplace();
}

crash_status status() {
  reporter_state* s = installed.load(std::memory_order_acquire);
  return s == nullptr ? crash_status::running : static_cast<crash_status>(load_status(*s));
}

namespace testing {
void set_report_prelude(void (*prelude)()) {
  if (reporter_state* s = installed.load(std::memory_order_acquire)) s->prelude.store(prelude);
}
}  // namespace testing

}  // namespace crash_reporter
}  // namespace hl::wardhook
