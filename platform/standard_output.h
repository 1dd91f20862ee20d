// The program's standard output for text meant for a person.
#pragma once

#include <string_view>

#include "base/standard_stream.h"

namespace hl {

// See writeStandardStream: whole, in order, UTF-16 on a Windows console, UTF-8 bytes elsewhere.
inline void writeStandardOutput(std::string_view text) {
  writeStandardStream(StandardStream::kOutput, text);
}

}  // namespace hl
