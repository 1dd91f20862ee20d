// New GUIDs until this build has their backend: every call fails, naming it.
#pragma once

#include "platform/guid.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableGuids final : public GuidSource {
 public:
  explicit UnavailableGuids(Log& log) : facility_(log, "GUID creation (CoCreateGuid)") {}

  Result<Guid> create() override { return facility_.error(); }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
