/*
 * Models a process token as a list of privileges and serialises it as a count followed by LUID and
 * attribute pairs. A caller gets the size from tokenPrivilegesSize, passes it to tokenPrivileges,
 * finds a LUID by name and changes entries by that LUID through adjustTokenPrivileges. Two
 * switches distort the reported size and the data without touching the list itself.
 */
#include "platform/sim/sim_token.h"

#include <algorithm>

namespace hl {

// The LUIDs here must agree with the table in lookupPrivilegeValue, or a looked-up value would
// miss its entry.
SimToken::SimToken(SimFaults& faults)
    : faults_(faults),
      privileges_({{"SeShutdownPrivilege", 19, 0},
                   {"SeChangeNotifyPrivilege", 23, kSePrivilegeEnabled},
                   {"SeLoadDriverPrivilege", 10, kSePrivilegeEnabled},
                   {"SeDebugPrivilege", 20, 0},
                   {"SeImpersonatePrivilege", 29, kSePrivilegeEnabled}}) {}

void SimToken::reportNoSize(bool on) {
  std::lock_guard lock(mutex_);
  noSize_ = on;
}

void SimToken::truncateData(bool on) {
  std::lock_guard lock(mutex_);
  truncate_ = on;
}

std::vector<SimToken::Privilege> SimToken::privileges() const {
  std::lock_guard lock(mutex_);
  return privileges_;
}

uint32_t SimToken::tokenPrivilegesSize() {
  std::lock_guard lock(mutex_);
  if (noSize_) return 0;
  return static_cast<uint32_t>(kTokenPrivilegesHeader +
                               kLuidAndAttributesSize * privileges_.size());
}

Result<std::vector<uint8_t>> SimToken::tokenPrivileges(uint32_t size) {
  if (auto code = faults_.onCall("GetTokenInformation")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> out;
  // Writes the low byte first, whatever the host's byte order.
  const auto put = [&](uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  put(privileges_.size(), 4);
  for (const Privilege& p : privileges_) {
    put(p.luid, 8);
    put(p.attributes, 4);
  }
  // The initial five privileges need 4 + 5 * 12 = 64 bytes.
  if (out.size() > size) return Error::system(win::kInsufficientBuffer);
  // Cuts the last entry after the size check, while the count in front still includes it.
  if (truncate_) out.resize(out.size() - kLuidAndAttributesSize);
  return out;
}

Result<uint64_t> SimToken::lookupPrivilegeValue(std::string_view name) {
  // Every privilege has a value on the system, whether the token holds it or not.
  static const std::pair<std::string_view, uint64_t> kKnown[] = {
      {"SeLoadDriverPrivilege", 10}, {"SeShutdownPrivilege", 19}, {"SeDebugPrivilege", 20},
      {"SeChangeNotifyPrivilege", 23}, {"SeImpersonatePrivilege", 29}};
  for (const auto& [known, luid] : kKnown) {
    if (known == name) return luid;
  }
  return Error::system(win::kNoSuchPrivilege);
}

Error SimToken::adjustTokenPrivileges(std::span<const LuidAndAttributes> changes) {
  if (auto code = faults_.onCall("AdjustTokenPrivileges")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  for (const LuidAndAttributes& change : changes) {
    auto it = std::find_if(privileges_.begin(), privileges_.end(),
                           [&](const Privilege& p) { return p.luid == change.luid; });
    // Ends at the first LUID the token lacks; changes made earlier in the span stay in force.
    if (it == privileges_.end()) return Error::system(win::kNotAllAssigned);
    if (change.attributes & kSePrivilegeRemoved) {
      // No method puts a removed privilege back, so a later change to it gets kNotAllAssigned.
      privileges_.erase(it);
    } else {
      it->attributes = change.attributes;
    }
  }
  return {};
}

}  // namespace hl
