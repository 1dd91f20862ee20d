// Security of the simulated machine: file owners from a table, descriptors edited as SDDL text.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/sddl_dacl.h"
#include "platform/security.h"
#include "platform/sim/sim_faults.h"

namespace hl {

class SimSecurity final : public Security {
 public:
  explicit SimSecurity(SimFaults& faults) : faults_(faults) {}

  // The owner of a file; nullopt: the owner cannot be read. Files not listed belong to the
  // Administrators group, as files an elevated administrator creates do.
  void setFileOwner(std::string path, std::optional<std::string> sid);

  Result<std::string> fileOwner(std::string_view path) override;
  bool isLocalSystem(std::string_view sid) override { return sid == kLocalSystemSid; }
  Result<std::string> grantAllToUser(std::string_view descriptor, std::string_view sid) override;

 private:
  SimFaults& faults_;
  std::mutex mutex_;  // guards owners_
  std::map<std::string, std::optional<std::string>, std::less<>> owners_;
};

}  // namespace hl
