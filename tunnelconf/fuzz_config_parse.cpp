// Arbitrary file contents through the encoding fallback and both programs' parsers.
#include <cstddef>
#include <cstdint>

#include "tunnelconf/load.h"
#include "tunnelconf/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (hl::Variant variant : {hl::Variant::kHushlink, hl::Variant::kCorelink}) {
    auto config = hl::ParseWithEncodingFallback({data, size}, "fuzz", variant);
    if (config) hl::RemoveDuplicateEntries(*config);
  }
  return 0;
}
