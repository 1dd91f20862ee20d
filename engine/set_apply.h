// Applying a parsed set request to the device configuration as one transaction: check first,
// then apply, which cannot fail, so a refused request changes nothing.
#pragma once

#include "base/error.h"
#include "engine/device_config.h"
#include "engine/set_request.h"

namespace hl::engine {

// Whether the values the request would leave are valid together (the obfuscation rule).
Error checkSetRequest(const DeviceConfig& config, const SetRequest& request);

// Applies a request that passed checkSetRequest against this same configuration.
void applySetRequest(DeviceConfig& config, const SetRequest& request);

}  // namespace hl::engine
