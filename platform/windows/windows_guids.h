// New GUIDs from CoCreateGuid.
#pragma once

#include "platform/guid.h"

namespace hl {

class WindowsGuids final : public GuidSource {
 public:
  Result<Guid> create() override;
};

}  // namespace hl
