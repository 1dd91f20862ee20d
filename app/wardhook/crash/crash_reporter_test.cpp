// Each scenario runs crash_reporter_child in a fresh folder and looks at how it ended, what it
// printed and the crash.dmp it left.
//
// The child runs with AddressSanitizer told to leave fatal signals alone
// (handle_segv=0:handle_abort=0 ...): otherwise its own handlers would report the fault and exit
// before ours see it, which is not how the reporter runs in a build without sanitizers.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/wardhook/crash/dump_reader.h"

extern char** environ;

namespace hl {
namespace {

using crash_test::parse_dump;
using crash_test::parsed_dump;
using crash_test::read_file;

struct child_run {
  int wait_status = 0;
  std::string out;
  std::string err;
  bool dump_exists = false;
  std::optional<parsed_dump> dump;
};

std::string read_text(const std::string& path) {
  auto bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

child_run run_child(const char* scenario) {
  char folder_template[] = "/tmp/crash_reporter_test.XXXXXX";
  child_run run;
  if (mkdtemp(folder_template) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return run;
  }
  std::string folder = folder_template;

  std::vector<std::string> environment;
  std::string asan_options = "ASAN_OPTIONS=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (text.rfind("ASAN_OPTIONS=", 0) == 0)
      asan_options = text + ":";
    else
      environment.push_back(text);
  }
  environment.push_back(asan_options +
                        "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
                        "handle_abort=0:detect_leaks=0");
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = CRASH_REPORTER_CHILD;
  std::string argument = scenario;
  char* argv[] = {program.data(), argument.data(), nullptr};
  std::string out_path = folder + "/out";
  std::string err_path = folder + "/err";

  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    rlimit stack{8 << 20, 8 << 20};  // a stack overflow must come soon
    setrlimit(RLIMIT_STACK, &stack);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(folder.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
      _exit(126);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
  } else {
    while (waitpid(pid, &run.wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  run.out = read_text(out_path);
  run.err = read_text(err_path);
  std::string dump_path = folder + "/crash.dmp";
  run.dump_exists = std::filesystem::exists(dump_path);
  if (run.dump_exists) run.dump = parse_dump(read_file(dump_path));
  std::filesystem::remove_all(folder);
  return run;
}

int death_signal(const child_run& run) {
  return WIFSIGNALED(run.wait_status) ? WTERMSIG(run.wait_status) : 0;
}

std::string hex16(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIX64, value);
  return text;
}

// Frames of the reporter's own handlers, which a trace must never show.
const char* const kHandlerNames[] = {"on_fatal_signal", "record_crash", "on_terminate",
                                     "hl::wardhook::"};

TEST(CrashReporterTest, SegvInAThreadDumpsThenReportsThenDiesOfTheSignal) {
  child_run run = run_child("segv_thread");

  EXPECT_EQ(death_signal(run), SIGSEGV) << run.err;
  long thread = 0;
  void* fault = nullptr;
  ASSERT_EQ(std::sscanf(run.out.c_str(), "thread %ld fault %p", &thread, &fault), 2) << run.out;
  auto fault_address = reinterpret_cast<std::uint64_t>(fault);

  ASSERT_TRUE(run.dump) << "crash.dmp missing or malformed";
  EXPECT_EQ(run.dump->signal, SIGSEGV);
  EXPECT_EQ(run.dump->code, SEGV_ACCERR);
  EXPECT_EQ(run.dump->fault_address, fault_address);
  EXPECT_EQ(run.dump->thread_id, static_cast<std::uint32_t>(thread));
  EXPECT_NE(run.dump->thread_id, run.dump->process_id);
  ASSERT_EQ(run.dump->registers.size(), static_cast<std::size_t>(NGREG));
  EXPECT_EQ(run.dump->window_start, run.dump->registers[REG_RSP] - 256);

  // The report: the signal line with the faulting instruction (the same as the dump's), the
  // parameters, then the trace of the crashed thread, in that order.
  std::string signal_line = "SIGNAL SIGSEGV @ 0x" + hex16(run.dump->registers[REG_RIP]) + "\n";
  std::ostringstream params;
  params << "Signal params: #0=0x" << std::hex << SEGV_ACCERR << " #1=0x" << fault_address << " \n";
  std::string header =
      "Stack trace (most recent call last) in thread " + std::to_string(thread) + ":\n";
  EXPECT_EQ(run.err.rfind(signal_line, 0), 0u) << run.err;
  auto params_at = run.err.find(params.str());
  auto header_at = run.err.find(header);
  auto frame_at = run.err.find("crash_in_worker");
  ASSERT_NE(params_at, std::string::npos) << run.err;
  ASSERT_NE(header_at, std::string::npos) << run.err;
  ASSERT_NE(frame_at, std::string::npos) << run.err;
  EXPECT_LT(params_at, header_at);
  EXPECT_LT(header_at, frame_at);
  for (const char* name : kHandlerNames) EXPECT_EQ(run.err.find(name), std::string::npos) << name;
}

TEST(CrashReporterTest, TerminateDumpsAndTracesWithoutTheHandlersFramesThenAborts) {
  child_run run = run_child("terminate");

  EXPECT_EQ(death_signal(run), SIGABRT) << run.err;
  ASSERT_TRUE(run.dump) << "crash.dmp missing or malformed";
  EXPECT_EQ(run.dump->signal, 0);
  EXPECT_EQ(run.dump->thread_id, run.dump->process_id);  // the main thread
  EXPECT_EQ(run.dump->registers.size(), static_cast<std::size_t>(NGREG));
  // No signal line and no parameters: the trace comes first, and the main thread is unnamed.
  EXPECT_EQ(run.err.rfind("Stack trace (most recent call last):\n", 0), 0u) << run.err;
  EXPECT_EQ(run.err.find("SIGNAL"), std::string::npos);
  EXPECT_EQ(run.err.find("params"), std::string::npos);
  EXPECT_NE(run.err.find("give_up_here"), std::string::npos) << run.err;
  for (const char* name : kHandlerNames) EXPECT_EQ(run.err.find(name), std::string::npos) << name;
}

TEST(CrashReporterTest, NormalExitLeavesNoFileAndNoOutputAndEndsTheReporter) {
  child_run run = run_child("exit");

  ASSERT_TRUE(WIFEXITED(run.wait_status));
  EXPECT_EQ(WEXITSTATUS(run.wait_status), 0);
  EXPECT_FALSE(run.dump_exists);
  EXPECT_EQ(run.err, "");
  // Printed by an exit handler that runs after the unload step: the reporter thread has ended.
  EXPECT_EQ(run.out, "status 3\n");
}

TEST(CrashReporterTest, ACrashOfTheReporterWhileReportingEndsTheProcess) {
  child_run run = run_child("reporter_crash");

  // SIGALRM would mean the child hung until its alarm.
  EXPECT_EQ(death_signal(run), SIGSEGV) << run.err;
  ASSERT_TRUE(run.dump) << "crash.dmp missing or malformed";
  EXPECT_EQ(run.dump->thread_id, run.dump->process_id);  // the first crash, on the main thread
  // Two signal lines, the main thread's and the reporter's; no trace, as the report broke off.
  auto first = run.err.find("SIGNAL SIGSEGV");
  ASSERT_NE(first, std::string::npos) << run.err;
  EXPECT_NE(run.err.find("SIGNAL SIGSEGV", first + 1), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Stack trace"), std::string::npos) << run.err;
}

TEST(CrashReporterTest, AForkedChildWithoutAReporterDumpsAndDiesWithoutWaiting) {
  child_run run = run_child("forked_crash");

  ASSERT_TRUE(WIFEXITED(run.wait_status)) << run.err;
  EXPECT_EQ(WEXITSTATUS(run.wait_status), 0);
  int child = 0;
  int signal = 0;
  ASSERT_EQ(std::sscanf(run.out.c_str(), "child %d signal %d", &child, &signal), 2) << run.out;
  EXPECT_EQ(signal, SIGSEGV);  // SIGALRM would mean it hung
  ASSERT_TRUE(run.dump) << "crash.dmp missing or malformed";
  EXPECT_EQ(run.dump->process_id, static_cast<std::uint32_t>(child));
  EXPECT_EQ(run.dump->thread_id, static_cast<std::uint32_t>(child));
  EXPECT_NE(run.err.find("SIGNAL SIGSEGV"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Stack trace"), std::string::npos) << run.err;
}

TEST(CrashReporterTest, AFaultTheHostsOwnHandlerDealsWithIsNotReported) {
  child_run run = run_child("host_recovers");

  ASSERT_TRUE(WIFEXITED(run.wait_status)) << run.err;
  EXPECT_EQ(WEXITSTATUS(run.wait_status), 0);
  EXPECT_EQ(run.out, "recovered 5\n");
  EXPECT_FALSE(run.dump_exists);
  EXPECT_EQ(run.err, "");
}

TEST(CrashReporterTest, AFaultTheHostsOwnHandlerGivesUpOnIsReported) {
  child_run run = run_child("host_gives_up");

  EXPECT_EQ(death_signal(run), SIGSEGV) << run.err;
  ASSERT_TRUE(run.dump) << "crash.dmp missing or malformed";
  EXPECT_EQ(run.dump->signal, SIGSEGV);
  EXPECT_EQ(run.err.rfind("SIGNAL SIGSEGV @ 0x", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("Stack trace"), std::string::npos) << run.err;
}

// A one-shot host handler gets the first fault only, as it would without the reporter: when the
// retried access faults again it is reported and ends the process, where calling the handler at
// every retry would never end; when the handler dealt with it, the process goes on.
TEST(CrashReporterTest, AOneShotHostHandlerGetsOnlyTheFirstFault) {
  child_run run = run_child("host_notes_once");

  EXPECT_EQ(death_signal(run), SIGSEGV) << run.err;
  EXPECT_EQ(run.out, "host noted\n");
  ASSERT_TRUE(run.dump) << "crash.dmp missing or malformed";
  EXPECT_EQ(run.dump->signal, SIGSEGV);
  EXPECT_EQ(run.err.rfind("SIGNAL SIGSEGV @ 0x", 0), 0u) << run.err;

  child_run recovered = run_child("one_shot_host_recovers");
  ASSERT_TRUE(WIFEXITED(recovered.wait_status)) << recovered.err;
  EXPECT_EQ(WEXITSTATUS(recovered.wait_status), 0);
  EXPECT_EQ(recovered.out, "recovered 5\n");
  EXPECT_FALSE(recovered.dump_exists);
}

// A fault comes back however the host ignores it, so it is reported; a sent signal the host
// ignores is not fatal, so the process goes on as it would have without the reporter.
TEST(CrashReporterTest, ASignalTheHostIgnoresIsReportedOnlyWhenItIsAFault) {
  for (const char* flags : {"", "siginfo_"}) {
    SCOPED_TRACE(flags);
    child_run fault = run_child((std::string(flags) + "host_ignores_fault").c_str());
    EXPECT_EQ(death_signal(fault), SIGSEGV) << fault.err;
    ASSERT_TRUE(fault.dump) << "crash.dmp missing or malformed";
    EXPECT_EQ(fault.dump->signal, SIGSEGV);
    EXPECT_EQ(fault.err.rfind("SIGNAL SIGSEGV @ 0x", 0), 0u) << fault.err;

    child_run sent = run_child((std::string(flags) + "host_ignores_sent").c_str());
    ASSERT_TRUE(WIFEXITED(sent.wait_status)) << sent.err;
    EXPECT_EQ(WEXITSTATUS(sent.wait_status), 0);
    EXPECT_EQ(sent.out, "ignored\n");
    EXPECT_FALSE(sent.dump_exists);
    EXPECT_EQ(sent.err, "");
  }
}

TEST(CrashReporterTest, StackOverflowIsReportedFromTheAlternateStack) {
  child_run run = run_child("overflow");

  EXPECT_EQ(death_signal(run), SIGSEGV) << run.err;
  ASSERT_TRUE(run.dump) << "crash.dmp missing or malformed";
  EXPECT_EQ(run.dump->signal, SIGSEGV);
  EXPECT_NE(run.err.find("Stack trace (most recent call last):\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("recurse_forever"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace hl
