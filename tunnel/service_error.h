// The code naming the failed step of a run, and its fixed text; the programs number differently.
#pragma once

#include <cstdint>
#include <string>

#include "tunnelconf/variant.h"

namespace hl {

using ServiceError = uint32_t;

// The steps whose failure codes the run sets, named once for both numberings.
enum class FailedStep {
  kLoadConfiguration,
  kCreateAdapter,
  kListenPipe,
  kResolveEndpoints,
  kEnableFirewall,
  kSetConfiguration,
  kBringUp,
  kBindSockets,
  kSetInterface,
  kMonitorMtu,
  kConfigureAdapter,
  kDropPrivileges,
  kScript,
};

// The code of `step` in `variant`'s numbering.
ServiceError serviceErrorOf(Variant variant, FailedStep step);

// The fixed text of a code; "An unknown error has occurred" for codes without one.
const char* serviceErrorText(Variant variant, ServiceError code);

}  // namespace hl
