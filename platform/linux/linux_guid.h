// New GUIDs on Linux: random (version 4) GUIDs from libsodium's generator, which reads the
// kernel's random source.
#pragma once

#include "platform/guid.h"

namespace hl {

class LinuxGuids final : public GuidSource {
 public:
  // Fails only when libsodium cannot be initialised.
  Result<Guid> create() override;
};

}  // namespace hl
