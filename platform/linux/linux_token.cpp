#include "platform/linux/linux_token.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/errno_error.h"

namespace hl {
namespace {

// Index is the capability number (linux/capability.h).
constexpr std::array<std::string_view, 41> kCapabilityNames = {"CAP_CHOWN",
                                                               "CAP_DAC_OVERRIDE",
                                                               "CAP_DAC_READ_SEARCH",
                                                               "CAP_FOWNER",
                                                               "CAP_FSETID",
                                                               "CAP_KILL",
                                                               "CAP_SETGID",
                                                               "CAP_SETUID",
                                                               "CAP_SETPCAP",
                                                               "CAP_LINUX_IMMUTABLE",
                                                               "CAP_NET_BIND_SERVICE",
                                                               "CAP_NET_BROADCAST",
                                                               "CAP_NET_ADMIN",
                                                               "CAP_NET_RAW",
                                                               "CAP_IPC_LOCK",
                                                               "CAP_IPC_OWNER",
                                                               "CAP_SYS_MODULE",
                                                               "CAP_SYS_RAWIO",
                                                               "CAP_SYS_CHROOT",
                                                               "CAP_SYS_PTRACE",
                                                               "CAP_SYS_PACCT",
                                                               "CAP_SYS_ADMIN",
                                                               "CAP_SYS_BOOT",
                                                               "CAP_SYS_NICE",
                                                               "CAP_SYS_RESOURCE",
                                                               "CAP_SYS_TIME",
                                                               "CAP_SYS_TTY_CONFIG",
                                                               "CAP_MKNOD",
                                                               "CAP_LEASE",
                                                               "CAP_AUDIT_WRITE",
                                                               "CAP_AUDIT_CONTROL",
                                                               "CAP_SETFCAP",
                                                               "CAP_MAC_OVERRIDE",
                                                               "CAP_MAC_ADMIN",
                                                               "CAP_SYSLOG",
                                                               "CAP_WAKE_ALARM",
                                                               "CAP_BLOCK_SUSPEND",
                                                               "CAP_AUDIT_READ",
                                                               "CAP_PERFMON",
                                                               "CAP_BPF",
                                                               "CAP_CHECKPOINT_RESTORE"};
static_assert(kCapabilityNames.size() == CAP_LAST_CAP + 1);
static_assert(CAP_NET_ADMIN == 12 && CAP_SETPCAP == 8);

constexpr std::string_view kKeptWindowsPrivilege = "SeLoadDriverPrivilege";

struct CapabilitySets {
  uint64_t effective = 0, permitted = 0, inheritable = 0;
};

// What every thread of the process takes: the three sets, and the capabilities it drops from
// its bounding set.
struct ThreadChange {
  CapabilitySets sets;
  uint64_t boundingDrops = 0;
};

Result<CapabilitySets> readSets() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return errnoError("capget", errno);
  const auto join = [&](uint32_t __user_cap_data_struct::*field) {
    return uint64_t{data[0].*field} | uint64_t{data[1].*field} << 32;
  };
  return CapabilitySets{join(&__user_cap_data_struct::effective),
                        join(&__user_cap_data_struct::permitted),
                        join(&__user_cap_data_struct::inheritable)};
}

// Where applying a change to one thread failed: the errno, and the capability whose bounding-set
// drop failed (-1 when capset did).
struct ApplyFailure {
  int errnum = 0;
  int boundingCapability = -1;
};

// Applies `change` to the calling thread: the bounding-set drops first (they need CAP_SETPCAP,
// which the new sets may no longer hold), then the three sets. Raw system calls and stack memory
// only: it runs inside the signal handler too (signal-safety(7)).
ApplyFailure applyToThisThread(const ThreadChange& change) noexcept {
  for (int cap = 0; cap < 64; ++cap) {
    if ((change.boundingDrops & (uint64_t{1} << cap)) == 0) continue;
    // Already out of the bounding set (0), or a number this kernel does not know (-1 EINVAL).
    if (::syscall(SYS_prctl, PR_CAPBSET_READ, cap, 0, 0, 0) != 1) continue;
    if (::syscall(SYS_prctl, PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return {errno, cap};
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  for (size_t i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
    data[i].effective = static_cast<uint32_t>(change.sets.effective >> (32 * i));
    data[i].permitted = static_cast<uint32_t>(change.sets.permitted >> (32 * i));
    data[i].inheritable = static_cast<uint32_t>(change.sets.inheritable >> (32 * i));
  }
  if (::syscall(SYS_capset, &header, data) != 0) return {errno, -1};
  return {};
}

Error applyFailureError(const ApplyFailure& failure) {
  if (failure.boundingCapability >= 0) {
    return Error::wrap("removing capability " + std::to_string(failure.boundingCapability) +
                           " from the bounding set",
                       errnoError("prctl", failure.errnum));
  }
  return errnoError("capset", failure.errnum);
}

// ---- Applying a change to every thread ----
//
// The calling thread applies the change itself, then signals each other thread listed in
// /proc/self/task with broadcastSignal() (tgkill); the handler applies the same change in that
// thread and answers through the counters below. The caller rescans until a scan finds every
// thread changed while no handler ran.
//
// The handler stays installed once installed: a thread that has the signal blocked when it is
// sent receives it whenever it unblocks it, and a real-time signal without a handler would then
// end the process. A late delivery applies the latest change, which is what every thread should
// hold anyway.

// A real-time signal nothing else in this program uses (glibc keeps those below SIGRTMIN).
int broadcastSignal() {
  return SIGRTMAX - 2;
}

// Written by the caller before it signals, read by the handler.
std::atomic<uint64_t> gEffective{0}, gPermitted{0}, gInheritable{0}, gBoundingDrops{0};
// Handlers started and finished; `gFinished` is also the futex word the caller sleeps on.
std::atomic<uint32_t> gStarted{0}, gFinished{0};
// Handlers that failed since the current adjustment began; the first one's thread, errno and
// bounding-set capability.
std::atomic<uint32_t> gFailures{0};
std::atomic<int> gFailedThread{0}, gFailedErrno{0}, gFailedCapability{-1};
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// Serializes adjustments: they share the fields above.
std::mutex gAdjustMutex;
bool gHandlerInstalled = false;  // guarded by gAdjustMutex

void onBroadcastSignal(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  // Only this process's own tgkill calls; anything else sent with this number is ignored.
  if (info == nullptr || info->si_code != SI_TKILL || info->si_pid != ::getpid()) {
    errno = savedErrno;
    return;
  }
  gStarted.fetch_add(1);
  const ThreadChange change{{gEffective.load(), gPermitted.load(), gInheritable.load()},
                            gBoundingDrops.load()};
  const ApplyFailure failure = applyToThisThread(change);
  if (failure.errnum != 0) {
    if (gFailures.fetch_add(1) == 0) {
      gFailedThread.store(static_cast<int>(::syscall(SYS_gettid)));
      gFailedErrno.store(failure.errnum);
      gFailedCapability.store(failure.boundingCapability);
    }
  }
  gFinished.fetch_add(1);
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&gFinished), FUTEX_WAKE_PRIVATE, INT32_MAX,
            nullptr, nullptr, 0);
  errno = savedErrno;
}

Error installHandler() {
  if (gHandlerInstalled) return {};
  struct sigaction previous {};
  if (::sigaction(broadcastSignal(), nullptr, &previous) != 0)
    return errnoError("sigaction", errno);
  // Someone else's handler, or an ignored signal that would never reach a handler of ours.
  if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) {
    return Error::text("signal " + std::to_string(broadcastSignal()) +
                       " is already in use; cannot change the capabilities of other threads");
  }
  struct sigaction action {};
  action.sa_sigaction = onBroadcastSignal;
  // SA_RESTART: a read, write, accept or wait that the signal interrupts carries on by itself;
  // calls the kernel never restarts (poll, sigtimedwait, sleeps with a timeout) fail with EINTR
  // as for any signal, and every caller of those in this program retries them.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(broadcastSignal(), &action, nullptr) != 0) return errnoError("sigaction", errno);
  gHandlerInstalled = true;
  return {};
}

// A thread as /proc/self/task/<tid>/status shows it.
struct ThreadStatus {
  enum class Kind { kLive, kGone, kUnreadable } kind = Kind::kUnreadable;
  uint64_t effective = 0, permitted = 0, inheritable = 0, bounding = 0, blocked = 0;
};

// kGone for a thread that has ended (or is a zombie, which handles no signal); kUnreadable when
// the file lacks what this code reads.
ThreadStatus readThreadStatus(pid_t tid) {
  ThreadStatus status;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ESRCH) status.kind = ThreadStatus::Kind::kGone;
    return status;
  }
  std::string text;
  char buffer[4096];
  int readErrno = 0;
  while (text.size() < 65536) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) readErrno = errno;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (readErrno == ESRCH || readErrno == ENOENT) {
    status.kind = ThreadStatus::Kind::kGone;
    return status;
  }
  const auto field = [&](std::string_view name, uint64_t& value) {
    const size_t at = text.find("\n" + std::string(name) + ":\t");
    if (at == std::string::npos) return false;
    const char* digits = text.data() + at + name.size() + 3;
    const auto [end, error] = std::from_chars(digits, text.data() + text.size(), value, 16);
    return error == std::errc() && end != digits;
  };
  const size_t state = text.find("\nState:\t");
  if (state == std::string::npos || state + 8 >= text.size()) return status;
  if (text[state + 8] == 'Z' || text[state + 8] == 'X') {
    status.kind = ThreadStatus::Kind::kGone;
    return status;
  }
  if (field("CapEff", status.effective) && field("CapPrm", status.permitted) &&
      field("CapInh", status.inheritable) && field("CapBnd", status.bounding) &&
      field("SigBlk", status.blocked)) {
    status.kind = ThreadStatus::Kind::kLive;
  }
  return status;
}

bool hasChange(const ThreadStatus& status, const ThreadChange& change) {
  return status.effective == change.sets.effective && status.permitted == change.sets.permitted &&
         status.inheritable == change.sets.inheritable &&
         (status.bounding & change.boundingDrops) == 0;
}

Result<std::vector<pid_t>> listThreads() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return errnoError("opendir /proc/self/task", errno);
  std::vector<pid_t> threads;
  while (const dirent* entry = ::readdir(dir)) {
    pid_t tid = 0;
    const std::string_view name = entry->d_name;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (error == std::errc() && end == name.data() + name.size()) threads.push_back(tid);
  }
  ::closedir(dir);
  return threads;
}

timespec monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

int64_t millisecondsBetween(const timespec& from, const timespec& to) {
  return (int64_t{to.tv_sec} - from.tv_sec) * 1000 +
         (int64_t{to.tv_nsec} - from.tv_nsec) / 1'000'000;
}

// How long the other threads get to answer, all rounds together. A thread that does not block
// the signal answers within microseconds; only a stopped or signal-blocking thread takes longer.
constexpr int64_t kBroadcastMilliseconds = 5000;
// A sleep between scans when no answer arrives, so that threads ending or starting meanwhile
// are seen.
constexpr long kRescanNanoseconds = 10'000'000;

// Applies `change` to every thread but the calling one, which already holds it.
Error applyToOtherThreads(const ThreadChange& change) {
  gEffective.store(change.sets.effective);
  gPermitted.store(change.sets.permitted);
  gInheritable.store(change.sets.inheritable);
  gBoundingDrops.store(change.boundingDrops);
  gFailures.store(0);
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  const pid_t process = ::getpid();
  std::vector<pid_t> signaled;
  const timespec start = monotonicNow();
  while (true) {
    const uint32_t startedBefore = gStarted.load();
    const uint32_t finishedBefore = gFinished.load();
    auto threads = listThreads();
    if (!threads) return threads.error();
    std::vector<pid_t> waiting;  // threads without the change, already signaled
    bool sent = false;
    for (const pid_t tid : *threads) {
      if (tid == self) continue;
      const ThreadStatus status = readThreadStatus(tid);
      if (status.kind == ThreadStatus::Kind::kGone) continue;
      if (status.kind == ThreadStatus::Kind::kUnreadable) {
        return Error::text("cannot read the capabilities of thread " + std::to_string(tid));
      }
      if (hasChange(status, change)) continue;
      if (std::find(signaled.begin(), signaled.end(), tid) != signaled.end()) {
        waiting.push_back(tid);
        continue;
      }
      if (Error error = installHandler()) return error;
      if (::syscall(SYS_tgkill, process, tid, broadcastSignal()) != 0) {
        if (errno == ESRCH) continue;  // it ended meanwhile
        return Error::wrap("signalling thread " + std::to_string(tid), errnoError("tgkill", errno));
      }
      signaled.push_back(tid);
      sent = true;
    }
    if (gFailures.load() != 0) {
      const ApplyFailure failure{gFailedErrno.load(), gFailedCapability.load()};
      return Error::wrap(
          "changing the capabilities of thread " + std::to_string(gFailedThread.load()),
          applyFailureError(failure));
    }
    // Done when every thread held the change and no handler ran during the scan: then every
    // listed thread held it when the listing was taken, so any thread started since inherited
    // it, and none missing from the listing can be without it.
    if (!sent && waiting.empty() && startedBefore == finishedBefore &&
        gStarted.load() == startedBefore) {
      return {};
    }
    const int64_t left = kBroadcastMilliseconds - millisecondsBetween(start, monotonicNow());
    if (left <= 0) {
      if (waiting.empty()) return Error::text("the threads of the process did not settle");
      const pid_t tid = waiting.front();
      const uint64_t mask = uint64_t{1} << (broadcastSignal() - 1);
      const bool blocks = (readThreadStatus(tid).blocked & mask) != 0;
      return Error::text(
          "thread " + std::to_string(tid) + " did not take the capability change" +
          (blocks ? " (it blocks signal " + std::to_string(broadcastSignal()) + ")" : ""));
    }
    const timespec slice{0,
                         std::min<long>(kRescanNanoseconds, static_cast<long>(left) * 1'000'000)};
    // Returns at once when a handler finished since the scan began, else at the next answer
    // or after the slice.
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&gFinished), FUTEX_WAIT_PRIVATE,
              finishedBefore, &slice, nullptr, 0);
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> capabilityNumber(std::string_view name) {
  for (size_t i = 0; i < kCapabilityNames.size(); ++i) {
    if (equalsIgnoringCase(name, kCapabilityNames[i])) return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

uint32_t LinuxToken::tokenPrivilegesSize() {
  auto sets = readSets();
  if (!sets) return 0;
  return static_cast<uint32_t>(kTokenPrivilegesHeader +
                               kLuidAndAttributesSize * std::popcount(sets->permitted));
}

Result<std::vector<uint8_t>> LinuxToken::tokenPrivileges(uint32_t size) {
  auto sets = readSets();
  if (!sets) return sets.error();
  std::vector<uint8_t> out;
  const auto put = [&](uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  put(static_cast<uint64_t>(std::popcount(sets->permitted)), 4);
  for (uint32_t cap = 0; cap < 64; ++cap) {
    const uint64_t bit = uint64_t{1} << cap;
    if ((sets->permitted & bit) == 0) continue;
    put(cap, 8);
    put((sets->effective & bit) != 0 ? kSePrivilegeEnabled : 0, 4);
  }
  if (out.size() > size) return Error::system(win::kInsufficientBuffer);
  return out;
}

Result<uint64_t> LinuxToken::lookupPrivilegeValue(std::string_view name) {
  if (equalsIgnoringCase(name, kKeptWindowsPrivilege)) return uint64_t{CAP_NET_ADMIN};
  if (auto number = capabilityNumber(name)) return uint64_t{*number};
  return Error::system(win::kNoSuchPrivilege);
}

namespace {

// adjustTokenPrivileges with gAdjustMutex held.
Error adjustLocked(std::span<const LuidAndAttributes> changes) {
  auto current = readSets();
  if (!current) return current.error();
  CapabilitySets next = *current;
  uint64_t removed = 0;
  for (const LuidAndAttributes& change : changes) {
    if (change.luid >= 64 || (current->permitted & (uint64_t{1} << change.luid)) == 0) {
      return Error::system(win::kNotAllAssigned);
    }
    const uint64_t bit = uint64_t{1} << change.luid;
    if (change.attributes & kSePrivilegeRemoved) {
      removed |= bit;
      next.effective &= ~bit;
      next.permitted &= ~bit;
      next.inheritable &= ~bit;
    } else if (change.attributes & kSePrivilegeEnabled) {
      next.effective |= bit;
    } else {
      next.effective &= ~bit;
    }
  }
  const ThreadChange change{next, removed};
  if (const ApplyFailure failure = applyToThisThread(change); failure.errnum != 0) {
    return applyFailureError(failure);
  }
  return applyToOtherThreads(change);
}

}  // namespace

Error LinuxToken::adjustTokenPrivileges(std::span<const LuidAndAttributes> changes) {
  try {
    std::lock_guard lock(gAdjustMutex);
    return adjustLocked(changes);
  } catch (const std::exception& e) {
    return Error::text(std::string("adjusting capabilities: ") + e.what());
  } catch (...) {
    return Error::text("adjusting capabilities: unexpected exception");
  }
}

}  // namespace hl
