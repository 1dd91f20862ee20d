// The simulated machine's loaded kernel modules (laid out as the module list query returns them)
// and the version resources of its files.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_version.h"
#include "platform/sim/sim_faults.h"
#include "platform/system_information.h"

namespace hl {

class SimSystemFiles final : public SystemInformation, public FileVersionInfo {
 public:
  // The default machine: the kernel and a network driver that is not NetKVM.
  explicit SimSystemFiles(SimFaults& faults);

  // Appends a loaded module by its full NT path, e.g. "\SystemRoot\System32\drivers\x.sys".
  void addModule(const std::string& fullPath);
  // Replaces the list the query returns with these bytes (none: built from the modules again).
  void setModuleListBytes(std::optional<std::vector<uint8_t>> bytes);
  // Gives the file at `path` a version resource whose file version is `version`
  // (major, minor, build, revision in 16 bits each, most significant first).
  void setFileVersion(const std::string& path, uint64_t version);

  // SystemInformation
  uint32_t ntQuerySystemInformation(uint32_t infoClass, std::span<uint8_t> buffer,
                                    uint32_t& returnLength) override;
  // FileVersionInfo
  Result<uint32_t> getFileVersionInfoSize(const std::string& path) override;
  Error getFileVersionInfo(const std::string& path, std::span<uint8_t> block) override;
  Result<std::span<const uint8_t>> verQueryValue(std::span<const uint8_t> block,
                                                 const std::string& subBlock) override;

 private:
  std::vector<uint8_t> moduleListLocked() const;

  SimFaults& faults_;
  mutable std::mutex mutex_;  // guards the fields below
  std::vector<std::string> modules_;
  std::optional<std::vector<uint8_t>> moduleListBytes_;
  std::map<std::string, uint64_t> versions_;
};

}  // namespace hl
