// Runs one crash scenario with the reporter installed, for crash_reporter_test. Prints what the
// test needs to know about the crash on standard output before it happens.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "app/wardhook/crash/crash_reporter.h"
#include "platform/linux/linux_crash_dump.h"

namespace {

using hl::wardhook::crash_reporter::install;

hl::LinuxCrashDump dump_writer;

// A page that faults on any access, so the fault is a real one that no sanitizer check sees
// coming.
volatile int* forbidden_page() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::abort();
  return static_cast<volatile int*>(page);
}

__attribute__((noinline)) void crash_in_worker() {
  volatile int* page = forbidden_page();
  std::printf("thread %ld fault %p\n", static_cast<long>(syscall(SYS_gettid)),
              static_cast<void*>(const_cast<int*>(page)));
  std::fflush(stdout);
  *page = 1;
}

__attribute__((noinline)) void give_up_here() {
  std::terminate();
}

__attribute__((noinline)) void crash_the_reporter() {
  *forbidden_page() = 2;
}

volatile int never = -1;

__attribute__((noinline)) int recurse_forever(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == never) return 0;
  return recurse_forever(depth + 1) + frame[0];
}

volatile int* host_page = nullptr;

// A host handler that deals with the fault on its page: makes it writable, and the access is
// retried. Any other fault it leaves alone by returning, as if it had never been called.
void host_makes_writable(int, siginfo_t* info, void*) {
  if (info->si_addr == host_page) {
    mprotect(const_cast<int*>(host_page), 4096, PROT_READ | PROT_WRITE);
  }
}

// A host handler that cannot deal with the fault: puts the default back and raises it again.
void host_gives_up(int signal, siginfo_t*, void*) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  raise(signal);
}

volatile sig_atomic_t host_noted = 0;

// A one-shot host handler (SA_RESETHAND) that notes the fault and returns, counting on the default
// action to end the process when the access is retried. A second call would mean a fault loop.
void host_notes_once(int, siginfo_t*, void*) {
  if (host_noted != 0) _exit(3);
  host_noted = 1;
  const char line[] = "host noted\n";
  (void)!write(STDOUT_FILENO, line, sizeof line - 1);
}

void install_host_handler(void (*handler)(int, siginfo_t*, void*), int flags = 0) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
}

// A host that ignores the signal, with the flags it happened to give: the flag SA_SIGINFO stays
// on record with SIG_IGN.
void install_host_ignore(int flags) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
}

void print_status() {
  std::printf("status %u\n", static_cast<unsigned>(hl::wardhook::crash_reporter::status()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A hang is a failure the test should see as such: the alarm ends the child with SIGALRM.
  alarm(120);
  if (argc != 2) return 2;
  const char* scenario = argv[1];
  // Registered before install, so it runs after the reporter's unload step.
  if (std::strcmp(scenario, "exit") == 0) std::atexit(print_status);
  if (std::strcmp(scenario, "host_recovers") == 0) install_host_handler(host_makes_writable);
  if (std::strcmp(scenario, "host_gives_up") == 0) install_host_handler(host_gives_up);
  if (std::strcmp(scenario, "host_notes_once") == 0) {
    install_host_handler(host_notes_once, SA_RESETHAND);
  }
  if (std::strcmp(scenario, "one_shot_host_recovers") == 0) {
    install_host_handler(host_makes_writable, SA_RESETHAND);
  }
  if (std::strncmp(scenario, "host_ignores", 12) == 0) install_host_ignore(0);
  if (std::strncmp(scenario, "siginfo_host_ignores", 20) == 0) install_host_ignore(SA_SIGINFO);
  install(dump_writer);

  if (std::strcmp(scenario, "segv_thread") == 0) {
    std::thread worker(crash_in_worker);
    worker.join();
  } else if (std::strcmp(scenario, "terminate") == 0) {
    give_up_here();
  } else if (std::strcmp(scenario, "exit") == 0) {
    return 0;
  } else if (std::strcmp(scenario, "reporter_crash") == 0) {
    hl::wardhook::crash_reporter::testing::set_report_prelude(crash_the_reporter);
    *forbidden_page() = 3;
  } else if (std::strcmp(scenario, "host_recovers") == 0 ||
             std::strcmp(scenario, "one_shot_host_recovers") == 0) {
    host_page = forbidden_page();
    *host_page = 5;
    std::printf("recovered %d\n", *host_page);
    return 0;
  } else if (std::strcmp(scenario, "host_gives_up") == 0 ||
             std::strcmp(scenario, "host_notes_once") == 0) {
    *forbidden_page() = 6;
  } else if (std::strcmp(scenario, "host_ignores_fault") == 0 ||
             std::strcmp(scenario, "siginfo_host_ignores_fault") == 0) {
    *forbidden_page() = 7;
  } else if (std::strcmp(scenario, "host_ignores_sent") == 0 ||
             std::strcmp(scenario, "siginfo_host_ignores_sent") == 0) {
    raise(SIGSEGV);
    std::printf("ignored\n");
    return 0;
  } else if (std::strcmp(scenario, "overflow") == 0) {
    return recurse_forever(0);
  } else if (std::strcmp(scenario, "forked_crash") == 0) {
    pid_t child = fork();
    if (child == 0) {
      alarm(120);  // alarms do not pass to a forked child
      *forbidden_page() = 4;
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 3;
    std::printf("child %d signal %d\n", static_cast<int>(child),
                WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return 0;
  }
  return 2;
}
