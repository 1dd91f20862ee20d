// Decimal integer parsing whose errors name the text and say whether syntax or range failed.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace hl {

// An optionally signed run of decimal digits that fits 64 bits.
// Errors: `parsing "x": invalid syntax`, `parsing "x": value out of range`.
Result<int64_t> parseInt64(std::string_view text);

// A run of decimal digits without sign that fits `bits` bits.
Result<uint64_t> parseUnsigned(std::string_view text, unsigned bits);

}  // namespace hl
