/*
 * Checks the privilege list, the name lookup and the adjustments of LinuxToken against what the
 * kernel itself reports through capget, prctl and the status files under /proc, read by separate
 * helpers. Tests that change capabilities need root, skip without it, and do the work in a forked
 * child, whose exit status brings the number of the first failed check back to the parent. The two
 * tests with threads keep a fixed order: each thread publishes its id, the main thread waits until
 * /proc shows it inside the expected system call, and only then is the change made. The threads
 * are released and joined after that, and the results they stored are compared last.
 */
#include "platform/linux/linux_token.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "base/task.h"
#include "platform/linux/posix_signals.h"
#include "tunnel/privileges.h"

namespace hl {
namespace {

// The calling thread's capability sets as 64-bit masks, where bit n stands for capability number
// n.
struct Sets {
  uint64_t effective, permitted, inheritable;
};

Sets capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  // A failed capget gives all ones, which never equals the single-bit masks the checks expect
  // after a drop.
  if (syscall(SYS_capget, &header, data.data()) != 0) return {~0ull, ~0ull, ~0ull};
  // The kernel hands each set over in two 32-bit halves. Capability 40, for example, is bit 8 of
  // data[1], and the shift by 32 puts it at bit 40.
  return {data[0].effective | uint64_t{data[1].effective} << 32,
          data[0].permitted | uint64_t{data[1].permitted} << 32,
          data[0].inheritable | uint64_t{data[1].inheritable} << 32};
}

// `cap` must be below 64, since a larger shift is undefined. bit(12), for CAP_NET_ADMIN, is
// 0x1000.
constexpr uint64_t bit(uint32_t cap) {
  return uint64_t{1} << cap;
}

// Runs `body` in a child process, which changes its capabilities without touching this one: the
// child's exit status, 0 when every check in it passed, else the number of the first that failed.
int inChild(const std::function<int()>& body) {
  // Only the forking thread exists in the child, so the thread counts taken there start from one.
  // _exit skips the exit handlers and stream flushing that the child copied from the test program.
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  // A child ended by a signal gives -1, so it fails the comparison with 0 too. An exit status
  // keeps only 8 bits, so check numbers have to stay between 1 and 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The "Cap...:" line of a program started now, as it reads /proc/self/status: its hex mask.
uint64_t capabilityOfNewProgram(const char* field) {
  int out[2];
  if (pipe(out) != 0) return ~0ull;
  const pid_t child = fork();
  if (child == 0) {
    // Standard output becomes the pipe's write end. Both original descriptors are then closed, so
    // cat holds the pipe through descriptor 1 alone.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl("/bin/cat", "cat", "/proc/self/status", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Without this the parent would itself keep the write end open, and the read loop would never
  // see the end of the file.
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; text.size() < 65536 && (got = read(out[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  waitpid(child, nullptr, 0);
  // The leading newline ties the name to the start of a line, so it cannot match inside another
  // field.
  const size_t at = text.find(std::string("\n") + field + ":\t");
  if (at == std::string::npos) return ~0ull;
  // The 3 counts the newline before the name and the colon and tab after it: for "CapBnd" the
  // digits start 6 + 3 = 9 characters past `at`.
  const char* digits = text.data() + at + std::strlen(field) + 3;
  uint64_t mask = 0;
  const auto [end, error] = std::from_chars(digits, text.data() + text.size(), mask, 16);
  // The kernel prints these masks with 16 hex digits, so any other length counts as unreadable.
  return error == std::errc() && end - digits == 16 ? mask : ~0ull;
}

// Letter case is ignored but the whole name must match, so a trailing space is enough to make a
// name unknown. The literal 40 pins the position of the last entry in the name table.
TEST(LinuxToken, NamesOfCapabilitiesAndTheKeptPrivilege) {
  struct Case {
    const char* name;
    std::optional<uint64_t> value;
  } cases[] = {
      {"SeLoadDriverPrivilege", CAP_NET_ADMIN},
      {"seloaddriverprivilege", CAP_NET_ADMIN},
      {"CAP_NET_ADMIN", CAP_NET_ADMIN},
      {"cap_net_admin", CAP_NET_ADMIN},
      {"CAP_CHOWN", 0},
      {"CAP_SYS_ADMIN", CAP_SYS_ADMIN},
      {"CAP_CHECKPOINT_RESTORE", 40},
      {"SeDebugPrivilege", std::nullopt},
      {"CAP_NET_ADMIN ", std::nullopt},
      {"", std::nullopt},
  };
  LinuxToken token;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = token.lookupPrivilegeValue(c.name);
    // Tests whether a value is expected, not whether it is nonzero: CAP_CHOWN is expected to be
    // found and has the number 0.
    if (c.value) {
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(*value, *c.value);
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().code(), win::kNoSuchPrivilege);
    }
  }
}

// Decodes the byte list by hand: a 4-byte count, then 12 bytes per capability, made of an 8-byte
// LUID and 4 bytes of attributes.
TEST(LinuxToken, ThePrivilegeListIsThePermittedCapabilities) {
  const Sets sets = capabilities();
  LinuxToken token;
  const uint32_t size = token.tokenPrivilegesSize();
  const size_t count = static_cast<size_t>(std::popcount(sets.permitted));
  // With two permitted capabilities, for example, the size is 4 + 12 * 2 = 28.
  ASSERT_EQ(size, 4 + 12 * count);
  auto bytes = token.tokenPrivileges(size);
  ASSERT_TRUE(bytes) << bytes.error().message();
  ASSERT_EQ(bytes->size(), size);
  const auto read = [&](size_t at, size_t width) {
    uint64_t value = 0;
    // The least significant byte comes first, matching the order in which tokenPrivileges writes
    // it.
    for (size_t i = 0; i < width; ++i) value |= uint64_t{(*bytes)[at + i]} << (8 * i);
    return value;
  };
  EXPECT_EQ(read(0, 4), count);
  uint64_t listed = 0;
  for (size_t i = 0; i < count; ++i) {
    // Entry i starts at 4 + 12 * i and its attributes follow 8 bytes later. For i = 1 that is the
    // LUID at 16 and the attributes at 24.
    const uint64_t luid = read(4 + 12 * i, 8);
    ASSERT_LT(luid, 64u);
    listed |= bit(static_cast<uint32_t>(luid));
    const bool effective = (sets.effective & bit(static_cast<uint32_t>(luid))) != 0;
    EXPECT_EQ(read(12 + 12 * i, 4), effective ? kSePrivilegeEnabled : 0u) << luid;
  }
  // There are as many entries as permitted bits, so equal masks also prove that no capability is
  // listed twice.
  EXPECT_EQ(listed, sets.permitted);
  if (count > 0) {
    // One byte too few must yield an error, not a shortened list.
    auto small = token.tokenPrivileges(size - 1);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().code(), win::kInsufficientBuffer);
  }
}

TEST(LinuxToken, DroppingPrivilegesKeepsOnlyNetAdminEvenForWhatRootStartsLater) {
  // CAP_SETPCAP has to be effective, not just permitted, because the kernel demands it for every
  // drop from the bounding set.
  if (geteuid() != 0 || (capabilities().permitted & bit(CAP_NET_ADMIN)) == 0 ||
      (capabilities().effective & bit(CAP_SETPCAP)) == 0) {
    GTEST_SKIP() << "needs root with CAP_NET_ADMIN and CAP_SETPCAP";
  }
  const int failed = inChild([] {
    LinuxToken token;
    if (dropPrivileges(token)) return 1;  // the tunnel's own sequence
    const Sets after = capabilities();
    if (after.effective != bit(CAP_NET_ADMIN) || after.permitted != bit(CAP_NET_ADMIN)) return 2;
    // Only surplus bits count here: whether CAP_NET_ADMIN was inheritable before the drop depends
    // on how the test was started.
    if ((after.inheritable & ~bit(CAP_NET_ADMIN)) != 0) return 3;
    for (uint32_t cap = 0; cap <= CAP_LAST_CAP; ++cap) {
      // PR_CAPBSET_READ gives 1 for a capability still in the bounding set and 0 for one that was
      // dropped.
      if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != (cap == CAP_NET_ADMIN ? 1 : 0)) return 4;
    }
    // A program root starts now gets nothing back but what is left.
    if (capabilityOfNewProgram("CapBnd") != bit(CAP_NET_ADMIN)) return 5;
    // Executing a program as root would normally refill its permitted and effective sets, and the
    // bounding set is what limits that.
    if ((capabilityOfNewProgram("CapEff") & ~bit(CAP_NET_ADMIN)) != 0) return 6;
    // The list now holds the one privilege.
    auto bytes = token.tokenPrivileges(token.tokenPrivilegesSize());
    // One entry takes 4 + 12 = 16 bytes. Byte 0 is the low byte of the count and byte 4 the low
    // byte of the first LUID.
    if (!bytes || bytes->size() != 16 || (*bytes)[0] != 1 || (*bytes)[4] != CAP_NET_ADMIN) return 7;
    // What is gone cannot be touched again.
    const LuidAndAttributes again[] = {{CAP_SYS_ADMIN, kSePrivilegeRemoved}};
    // The capability is no longer permitted, so the request is refused while it is being checked,
    // before any system call that would change something.
    if (token.adjustTokenPrivileges(again).code() != win::kNotAllAssigned) return 8;
    return 0;
  });
  EXPECT_EQ(failed, 0) << "check " << failed << " failed in the child";
}

TEST(LinuxToken, EnablingAndDisablingMovesOnlyTheEffectiveSet) {
  if (geteuid() != 0 || (capabilities().permitted & bit(CAP_SYS_ADMIN)) == 0) {
    GTEST_SKIP() << "needs root with CAP_SYS_ADMIN";
  }
  const int failed = inChild([] {
    LinuxToken token;
    const Sets before = capabilities();
    // Attributes of 0 clear only the effective bit. The capability stays permitted, which is what
    // allows the enabling step below to raise it again.
    const LuidAndAttributes disable[] = {{CAP_SYS_ADMIN, 0}};
    if (token.adjustTokenPrivileges(disable)) return 1;
    Sets now = capabilities();
    if (now.effective != (before.effective & ~bit(CAP_SYS_ADMIN)) ||
        now.permitted != before.permitted) {
      return 2;
    }
    const LuidAndAttributes enable[] = {{CAP_SYS_ADMIN, kSePrivilegeEnabled}};
    if (token.adjustTokenPrivileges(enable)) return 3;
    now = capabilities();
    if (now.effective != before.effective || now.permitted != before.permitted) return 4;
    // One entry the token cannot change leaves every entry unapplied.
    const LuidAndAttributes mixed[] = {{CAP_SYS_ADMIN, kSePrivilegeRemoved}, {64, 0}};
    // The valid removal comes first on purpose: were entries applied one by one, it would already
    // have taken effect when LUID 64, out of range, is refused.
    if (token.adjustTokenPrivileges(mixed).code() != win::kNotAllAssigned) return 5;
    now = capabilities();
    // The bounding set is checked as well, because it is the first thing an adjustment cuts and a
    // drop from it cannot be undone.
    if (now.permitted != before.permitted || prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0) != 1) {
      return 6;
    }
    return 0;
  });
  EXPECT_EQ(failed, 0) << "check " << failed << " failed in the child";
}

// ---- Every thread of the process ----

pid_t threadId() {
  // The kernel's thread id, the number used for the directories in /proc/self/task and in the
  // error texts of LinuxToken.
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// A file that cannot be opened gives an empty string, which the callers treat as unreadable or not
// yet blocked.
std::string readWhole(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A "Cap...:" or "Sig...:" mask of a thread of this process, ~0 when unreadable.
uint64_t threadMask(pid_t tid, const char* field) {
  const std::string text = readWhole("/proc/self/task/" + std::to_string(tid) + "/status");
  const size_t at = text.find(std::string("\n") + field + ":\t");
  if (at == std::string::npos) return ~0ull;
  const char* digits = text.data() + at + std::strlen(field) + 3;
  uint64_t mask = 0;
  const auto [end, error] = std::from_chars(digits, text.data() + text.size(), mask, 16);
  return error == std::errc() && end - digits == 16 ? mask : ~0ull;
}

std::vector<pid_t> threadsOfThisProcess() {
  std::vector<pid_t> threads;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..", the only entries there that are not thread ids.
    if (entry->d_name[0] != '.') threads.push_back(std::atoi(entry->d_name));
  }
  closedir(dir);
  return threads;
}

// Waits until thread `tid` sits in one of the system calls `calls` (its /proc syscall file);
// false if it never gets there.
bool waitUntilBlockedIn(pid_t tid, std::initializer_list<long> calls) {
  // 20000 attempts with a sleep of 500 microseconds each give the thread at least 10 seconds.
  for (int attempt = 0; attempt < 20000; ++attempt) {
    const std::string text = readWhole("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    // The file begins with the system call number while the thread is blocked in one. For a
    // running thread it holds a word instead, so parsing fails and the loop tries again.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    for (const long call : calls) {
      if (error == std::errc() && number == call) return true;
    }
    usleep(500);
  }
  return false;
}

// Ends the child at once with `check` as its status: its threads may still be blocked, so it
// must not wait for them.
[[noreturn]] void failure(int check, const std::string& what) {
  std::fprintf(stderr, "check %d failed: %s\n", check, what.c_str());
  std::fflush(stderr);
  _exit(check);
}

// Holds the capability change adjustTokenPrivileges makes: only CAP_NET_ADMIN is left.
bool holdsOnlyNetAdmin(pid_t tid) {
  // An unreadable mask comes back as all ones and fails each of these comparisons, so a thread
  // that has vanished does not pass.
  return threadMask(tid, "CapEff") == bit(CAP_NET_ADMIN) &&
         threadMask(tid, "CapPrm") == bit(CAP_NET_ADMIN) &&
         threadMask(tid, "CapBnd") == bit(CAP_NET_ADMIN) &&
         (threadMask(tid, "CapInh") & ~bit(CAP_NET_ADMIN)) == 0;
}

bool rootWithCapabilitiesToDrop() {
  const Sets sets = capabilities();
  return geteuid() == 0 && (sets.permitted & bit(CAP_NET_ADMIN)) != 0 &&
         (sets.effective & bit(CAP_SETPCAP)) != 0 && (sets.permitted & ~bit(CAP_NET_ADMIN)) != 0;
}

// Owns both ends of a pipe and closes them when it goes out of scope.
struct Pipe {
  int out = -1, in = -1;  // read end, write end
  Pipe() {
    int ends[2];
    if (pipe(ends) == 0) out = ends[0], in = ends[1];
  }
  ~Pipe() {
    close(out);
    close(in);
  }
};

// Four threads wait in different ways while the capabilities are dropped. The change must reach
// each of them during its wait, the wait must still end normally, and threads they start later
// must inherit the reduced sets.
TEST(LinuxToken, DroppingPrivilegesReachesThreadsBlockedBeforeIt) {
  if (!rootWithCapabilitiesToDrop())
    GTEST_SKIP() << "needs root with CAP_NET_ADMIN and CAP_SETPCAP";
  const int failed = inChild([] {
    // As the programs do: console signals first (blocked here, then a waiter thread of their own).
    auto signals = PosixSignals::create();
    if (!signals) failure(1, "no console signals");
    BoundedQueue<ConsoleSignal> consoleSignals(4);
    const SignalRegistration registration = (*signals)->notify(consoleSignals);
    std::vector<pid_t> started = threadsOfThisProcess();
    // The count has to be exactly two for the next line to identify the waiter as the thread that
    // is not this one.
    if (started.size() != 2) failure(1, "the console-signal waiter is not the one other thread");
    const pid_t signalWaiter = started[0] == threadId() ? started[1] : started[0];
    // Both calls are accepted because the C library may implement poll with either of them.
    if (!waitUntilBlockedIn(signalWaiter, {SYS_poll, SYS_ppoll})) {
      failure(2, "the console-signal waiter never waits");
    }

    // What the threads refer to is declared ahead of `threads`, so it is destroyed only after they
    // have been joined.
    Pipe polled, readFrom;
    std::atomic<int> pollInterruptions{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;  // guarded by mutex
    struct Blocked {
      const char* name;
      std::initializer_list<long> calls;  // where it waits
      std::function<bool()> wait;         // on the thread: true when the wait ended as it should
      std::function<void()> release;
    };
    const Blocked cases[] = {
        {"poll on a pipe",
         {SYS_poll, SYS_ppoll},
         [&] {
           // poll is never restarted: the change's signal shows as EINTR, and the retry still
           // gets the byte.
           pollfd ready{polled.out, POLLIN, 0};
           // Each interruption is counted, and the return below demands at least one. Otherwise
           // the case could pass without the signal ever having hit the blocked poll.
           while (poll(&ready, 1, -1) < 0) {
             if (errno != EINTR) return false;
             ++pollInterruptions;
           }
           char byte = 0;
           return pollInterruptions > 0 && read(polled.out, &byte, 1) == 1 && byte == 'p';
         },
         [&] { (void)!write(polled.in, "p", 1); }},
        {"read on a pipe",
         {SYS_read},
         [&] {
           // One call, no retry: the handler's SA_RESTART resumes it.
           char byte = 0;
           // Without SA_RESTART this would return -1 with EINTR and the case would fail.
           return read(readFrom.out, &byte, 1) == 1 && byte == 'r';
         },
         [&] { (void)!write(readFrom.in, "r", 1); }},
        {"condition wait",
         {SYS_futex},
         [&] {
           // The predicate sends the thread back to sleep after a wakeup that is not the release,
           // such as one caused by the signal.
           std::unique_lock lock(mutex);
           changed.wait(lock, [&] { return released; });
           return true;
         },
         [&] {
           {
             // Setting the flag under the mutex keeps the change from falling between the waiter's
             // test of it and its going to sleep, where the notification would be lost.
             std::lock_guard lock(mutex);
             released = true;
           }
           changed.notify_all();
         }},
        {"console signal through the waiter",
         {SYS_futex},
         [&] { return consoleSignals.pop() == ConsoleSignal::kTerminate; },
         [&] { kill(getpid(), SIGTERM); }},
    };
    constexpr size_t kCases = std::size(cases);
    // `tid` is atomic because the main thread polls it while the task runs. The other fields are
    // plain, as they are read only after the join.
    struct Outcome {
      std::atomic<pid_t> tid{0};
      bool waited = false;
      Sets after{}, ofThreadStartedAfter{};
    };
    std::array<Outcome, kCases> outcomes;
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < kCases; ++i) {
      // `i` is captured by value because the loop variable moves on while the task is running.
      threads.push_back(startTask(cases[i].name, [&, i](std::stop_token) {
        outcomes[i].tid = threadId();
        outcomes[i].waited = cases[i].wait();
        outcomes[i].after = capabilities();
        // Started after the wait, so it shows what a new thread inherits from one that was changed
        // by the signal. The immediate join makes the result available before the task ends.
        std::thread([&] { outcomes[i].ofThreadStartedAfter = capabilities(); }).join();
      }));
    }
    for (size_t i = 0; i < kCases; ++i) {
      while (outcomes[i].tid == 0) std::this_thread::yield();
      // A thread that has published its id may not have reached its wait yet, and the drop is
      // meant to find it blocked.
      if (!waitUntilBlockedIn(outcomes[i].tid, cases[i].calls)) {
        failure(10 + int(i), std::string(cases[i].name) + ": never blocks");
      }
    }

    LinuxToken token;
    if (Error error = dropPrivileges(token)) failure(3, error.message());

    // Every thread, still blocked, holds the change.
    const std::vector<pid_t> all = threadsOfThisProcess();
    // This thread, the console-signal waiter and the four cases make 6.
    if (all.size() != 2 + kCases) failure(4, std::to_string(all.size()) + " threads");
    for (const pid_t tid : all) {
      if (!holdsOnlyNetAdmin(tid)) failure(5, "thread " + std::to_string(tid));
    }
    // So does a thread started now.
    bool newThreadHolds = false;
    std::thread([&] { newThreadHolds = holdsOnlyNetAdmin(threadId()); }).join();
    if (!newThreadHolds) failure(6, "a thread started after the change");

    for (const Blocked& blocked : cases) blocked.release();
    // Besides waiting for the threads, the join makes the plain fields they wrote in `outcomes`
    // visible here.
    threads.clear();  // joins
    for (size_t i = 0; i < kCases; ++i) {
      const Outcome& outcome = outcomes[i];
      const std::string name = cases[i].name;
      // The tens digit of the status tells the kind of check and the units digit the case: 32
      // means wrong capabilities after the condition wait.
      if (!outcome.waited) failure(20 + int(i), name + ": the wait went wrong");
      if (outcome.after.effective != bit(CAP_NET_ADMIN) ||
          outcome.after.permitted != bit(CAP_NET_ADMIN)) {
        failure(30 + int(i), name + ": capabilities after the wait");
      }
      if (outcome.ofThreadStartedAfter.effective != bit(CAP_NET_ADMIN) ||
          outcome.ofThreadStartedAfter.permitted != bit(CAP_NET_ADMIN)) {
        failure(40 + int(i), name + ": capabilities of the thread it started");
      }
    }
    return 0;
  });
  EXPECT_EQ(failed, 0) << "check " << failed
                       << " failed in the child (its standard error says which)";
}

// Two threads fail to take the change, one because the kernel refuses it and one because it never
// answers. Both must be named in the error, and neither may undo the change in the calling thread.
TEST(LinuxToken, AThreadThatCannotTakeTheChangeIsReported) {
  if (!rootWithCapabilitiesToDrop())
    GTEST_SKIP() << "needs root with CAP_NET_ADMIN and CAP_SETPCAP";
  struct Case {
    const char* name;
    std::function<void()> prepare;  // on the thread, before it waits
    const char* reported;           // in the error's text
    bool holdsChangeOnceReleased;
  };
  const Case cases[] = {
      {"a thread holding less than the change keeps",
       [] {
         __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
         std::array<__user_cap_data_struct, 2> data{};
         syscall(SYS_capget, &header, data.data());
         // A thread cannot regain a permitted capability it gave up, so the handler's capset,
         // which asks for CAP_NET_ADMIN, fails with EPERM. Number 12 lies in the first 32-bit
         // half, hence data[0].
         data[0].effective &= ~(1u << CAP_NET_ADMIN);
         data[0].permitted &= ~(1u << CAP_NET_ADMIN);
         syscall(SYS_capset, &header, data.data());
       },
       "capset: Operation not permitted", false},
      // It never answers; once it unblocks the signal, the handler (still installed) applies the
      // change instead of the signal ending the process.
      {"a thread blocking the change's signal",
       [] {
         sigset_t set;
         sigemptyset(&set);
         // Has to be the same number as broadcastSignal() uses. This case runs until the 5000 ms
         // limit for answers has passed.
         sigaddset(&set, SIGRTMAX - 2);
         pthread_sigmask(SIG_BLOCK, &set, nullptr);
       },
       "blocks signal", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int failed = inChild([&] {
      std::atomic<pid_t> tid{0};
      std::mutex mutex;
      std::condition_variable changed;
      bool released = false;  // guarded by mutex
      Sets after{};
      std::jthread thread = startTask("holdout", [&](std::stop_token) {
        // Runs before the id is published, so the main thread cannot begin the drop while the
        // thread is still unprepared.
        c.prepare();
        tid = threadId();
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return released; });
        }
        sigset_t all;
        sigfillset(&all);
        // A pending signal is delivered before this call returns, so the sets read on the next
        // line already include the handler's work.
        pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
        after = capabilities();
      });
      while (tid == 0) std::this_thread::yield();
      if (!waitUntilBlockedIn(tid, {SYS_futex})) failure(1, "the thread never waits");
      // Taken before the drop as the reference for the last check, which expects the refusing
      // thread to hold these permitted capabilities minus CAP_NET_ADMIN.
      const Sets before = capabilities();

      LinuxToken token;
      const Error error = dropPrivileges(token);
      if (!error) failure(2, "no error");
      const std::string text = error.message();
      if (text.find("thread " + std::to_string(tid)) == std::string::npos ||
          text.find(c.reported) == std::string::npos) {
        failure(3, "error: " + text);
      }
      // The calling thread holds the change all the same.
      if (!holdsOnlyNetAdmin(threadId())) failure(4, "the calling thread");
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      changed.notify_all();
      thread.join();
      const bool holds =
          after.effective == bit(CAP_NET_ADMIN) && after.permitted == bit(CAP_NET_ADMIN);
      if (holds != c.holdsChangeOnceReleased) failure(5, "capabilities once released");
      // capset changes all three sets or none, so a refused call must leave the permitted set as
      // the thread had prepared it.
      if (!c.holdsChangeOnceReleased &&
          after.permitted != (before.permitted & ~bit(CAP_NET_ADMIN))) {
        failure(6, "the thread's own capabilities changed");
      }
      return 0;
    });
    EXPECT_EQ(failed, 0) << "check " << failed
                         << " failed in the child (its standard error says which)";
  }
}

}  // namespace
}  // namespace hl
