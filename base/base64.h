// Standard base64 (RFC 4648 alphabet, padding required).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hl {

// Decodes padded standard base64. The error names the offset of the first bad byte:
// "illegal base64 data at input byte N".
Result<std::vector<uint8_t>> decodeBase64(std::string_view text);

std::string encodeBase64(const uint8_t* data, size_t size);

}  // namespace hl
