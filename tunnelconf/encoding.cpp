/*
 * Parses the bytes as they stand and, when that fails, tries four decodings in order until one
 * gives text that parses. If none does, the caller gets the error of the first attempt, not that
 * of the last decoding.
 */
#include <array>
#include <functional>

#include "base/secure.h"
#include "base/utf.h"
#include "tunnelconf/parse.h"

namespace hl {

Result<TunnelConfig> ParseWithEncodingFallback(std::span<const uint8_t> bytes,
                                               std::string_view name, Variant variant) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto first = ParseTunnelConfig(raw, name, variant);
  if (first) return first;

  const std::array<std::function<std::string()>, 4> decodings = {
      [&] { return utf8WithReplacement(raw); },
      [&] { return utf16ToUtf8(bytes, ByteOrder::kBigEndian, true); },
      [&] { return utf16ToUtf8(bytes, ByteOrder::kBigEndian, false); },
      [&] { return utf16ToUtf8(bytes, ByteOrder::kLittleEndian, false); },
  };
  for (const auto& decode : decodings) {
    std::string text = decode();
    auto parsed = ParseTunnelConfig(text, name, variant);
    // The decoded copy can hold the private key, so it is wiped whether or not it parsed.
    wipe(text);
    if (parsed) return parsed;
  }
  return first;
}

}  // namespace hl
