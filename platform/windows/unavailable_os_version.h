// The system's version until this build has its backend: the query has no failure form, so it
// logs that the version is unknown and gives version 0.0.0.
#pragma once

#include "platform/os_version.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableOsVersion final : public OsVersion {
 public:
  explicit UnavailableOsVersion(Log& log)
      : facility_(log, "The system's version (RtlGetVersion)") {}

  OsVersionInfo rtlGetVersion() override {
    facility_.report();
    return OsVersionInfo{.major = 0, .minor = 0, .build = 0, .productInfo = 0};
  }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
