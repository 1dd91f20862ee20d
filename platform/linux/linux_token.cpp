#include "platform/linux/linux_token.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>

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

Error writeSets(const CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  for (size_t i = 0; i < data.size(); ++i) {
    data[i].effective = static_cast<uint32_t>(sets.effective >> (32 * i));
    data[i].permitted = static_cast<uint32_t>(sets.permitted >> (32 * i));
    data[i].inheritable = static_cast<uint32_t>(sets.inheritable >> (32 * i));
  }
  if (::syscall(SYS_capset, &header, data.data()) != 0) return errnoError("capset", errno);
  return {};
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

Error LinuxToken::adjustTokenPrivileges(std::span<const LuidAndAttributes> changes) {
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
  for (uint32_t cap = 0; cap < 64; ++cap) {
    if ((removed & (uint64_t{1} << cap)) == 0) continue;
    // Already out of the bounding set (0), or a number this kernel does not know (-1 EINVAL).
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != 1) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      return Error::wrap("removing capability " + std::to_string(cap) + " from the bounding set",
                         errnoError("prctl", errno));
    }
  }
  return writeSets(next);
}

}  // namespace hl
