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
// Capabilities belong to threads on Linux: the calls read and change the calling thread and what
// it starts afterwards. Threads already running keep theirs.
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
