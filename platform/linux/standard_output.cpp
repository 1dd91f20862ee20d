#include "platform/standard_output.h"

#include <cstdio>

namespace hl {

void writeStandardOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace hl
