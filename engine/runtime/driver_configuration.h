// The driver's binary configuration buffer read as the engine's set operation, so that the
// engine can stand in for the driver.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "engine/secret_text.h"

namespace hl::engine {

// The set lines (without "set=1") that the buffer's interface, peer and allowed-IP records ask
// for. The buffer is untrusted: a record count or length that does not fit it, an unknown
// address family or a prefix longer than its address is ERROR_INVALID_PARAMETER.
Result<SecretText> setTextFromDriverConfiguration(std::span<const uint8_t> buffer);

}  // namespace hl::engine
