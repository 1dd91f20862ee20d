// File version resources until this build has their backend: every call fails, naming it.
#pragma once

#include "platform/file_version.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableFileVersionInfo final : public FileVersionInfo {
 public:
  explicit UnavailableFileVersionInfo(Log& log)
      : facility_(log, "File version information (version.dll)") {}

  Result<uint32_t> getFileVersionInfoSize(const std::string&) override { return facility_.error(); }
  Error getFileVersionInfo(const std::string&, std::span<uint8_t>) override {
    return facility_.error();
  }
  Result<std::span<const uint8_t>> verQueryValue(std::span<const uint8_t>,
                                                 const std::string&) override {
    return facility_.error();
  }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
