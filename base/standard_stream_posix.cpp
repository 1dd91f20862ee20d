#include <cstdio>

#include "base/standard_stream.h"

namespace hl {

void writeStandardStream(StandardStream stream, std::string_view text) {
  std::FILE* file = stream == StandardStream::kOutput ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

}  // namespace hl
