// The process token on Linux: capabilities stand in for privileges.
//
// - The privilege list holds the capabilities in the permitted set, each with its capability
//   number as LUID, SE_PRIVILEGE_ENABLED when it is also effective. (Effective is a subset of
//   permitted; listing permitted ones too means removing "every privilege but one" leaves none
//   that could be raised again.)
// - lookupPrivilegeValue knows the capability names ("CAP_NET_ADMIN", any letter case) and one
//   Windows name, SeLoadDriverPrivilege: the privilege a tunnel keeps so that it can go on
//   managing its network adapter, which on Linux is what CAP_NET_ADMIN allows.
// - Removing a privilege drops the capability from the effective, permitted and inheritable sets
//   (which also clears it from the ambient set) and from the bounding set, so that a script run
//   later cannot regain it, even as root. The bounding set needs CAP_SETPCAP, so it is cut first.
//
// Capabilities belong to threads on Linux, and capset(2) and PR_CAPBSET_DROP change only the
// calling thread; the list is read from the calling thread. A change must hold for the whole
// process (threads started before it, and what they start later), so adjustTokenPrivileges
// applies it to every thread: the calling thread first, then each other thread listed in
// /proc/self/task, which gets a dedicated real-time signal (SIGRTMAX - 2, sent with tgkill) whose
// handler applies the same sets and bounding-set drops and answers through an atomic counter.
// The caller rescans until no thread is left without the change, and reports an error when a
// thread refused it or did not answer within a few seconds. Consequences for the rest of the
// program:
// - No thread may keep that signal blocked: one that does never answers, and the change fails.
//   (The console-signal waiter blocks only SIGINT and SIGTERM; tasks start with their creator's
//   mask.)
// - The handler is installed with SA_RESTART and stays installed (a thread that had the signal
//   blocked receives it once it unblocks it); calls the kernel never restarts, such as poll and
//   sigtimedwait, fail with EINTR in the threads it interrupts and must be retried, as every
//   such call in this program is.
// - Nothing else in the program may use that signal number; the change fails if it is taken.
#pragma once

#include <optional>
#include <string_view>

#include "platform/token.h"

namespace hl {

// The capability number of a name such as "CAP_NET_ADMIN", letter case ignored.
std::optional<uint32_t> capabilityNumber(std::string_view name);

class LinuxToken final : public ProcessToken {
 public:
  uint32_t tokenPrivilegesSize() override;
  Result<std::vector<uint8_t>> tokenPrivileges(uint32_t size) override;
  Result<uint64_t> lookupPrivilegeValue(std::string_view name) override;
  // Every entry must name a capability in the permitted set (ERROR_NOT_ALL_ASSIGNED, nothing
  // changed otherwise). SE_PRIVILEGE_REMOVED removes it, SE_PRIVILEGE_ENABLED makes it effective,
  // neither makes it not effective.
  Error adjustTokenPrivileges(std::span<const LuidAndAttributes> privileges) override;
};

}  // namespace hl
