/*
 * Resolves the header of each message kind and validates a set of values, headers before sizes.
 * The first broken rule ends the check, so one error is reported even when several rules fail.
 */
#include "engine/obfuscation.h"

#include <string>

namespace hl::engine {

uint32_t effectiveHeader(const Obfuscation& values, int kind) {
  const uint32_t configured[] = {values.h1, values.h2, values.h3, values.h4};
  // Indexes directly, so kind has to be 1 to 4.
  const uint32_t value = configured[kind - 1];
  return value != 0 ? value : static_cast<uint32_t>(kind);
}

namespace {

Error checkHeaders(const Obfuscation& values) {
  for (int a = 1; a <= 4; ++a) {
    for (int b = a + 1; b <= 4; ++b) {
      // Compares effective values, not configured ones: h1 = 2 collides with an h2 left at 0,
      // while h1 = 2 with h2 = 1 passes.
      if (effectiveHeader(values, a) == effectiveHeader(values, b)) {
        return Error::text("h" + std::to_string(a) + " and h" + std::to_string(b) +
                           " give the same message header " +
                           std::to_string(effectiveHeader(values, a)));
      }
    }
  }
  return {};
}

Error checkSizes(const Obfuscation& values) {
  // The sum is 32 bits wide, so s1 = 65535 gives 65683 and is refused below instead of wrapping.
  const uint32_t initiation = values.s1 + kInitiationSize;
  const uint32_t response = values.s2 + kResponseSize;
  if (initiation == response) {
    return Error::text("s1 + 148 equals s2 + 92: initiation and response have the same length");
  }
  if (values.jmin > values.jmax) return Error::text("jmin exceeds jmax");
  if (values.jmax > kMaxDatagramPayload) return Error::text("jmax exceeds a datagram");
  if (values.jc > kMaxJunkCount) return Error::text("jc exceeds 128 junk datagrams");
  // 4 * 65507 = 262028 stays within 262144; a fifth datagram of that size does not.
  if (uint32_t{values.jc} * values.jmax > kMaxJunkBytes) {
    return Error::text("jc * jmax exceeds 256 KiB of junk per initiation");
  }
  if (initiation > kMaxDatagramPayload)
    return Error::text("s1 makes the initiation exceed a datagram");
  if (response > kMaxDatagramPayload) return Error::text("s2 makes the response exceed a datagram");
  return {};
}

}  // namespace

Error checkObfuscation(const Obfuscation& values) {
  if (auto error = checkHeaders(values)) return error;
  return checkSizes(values);
}

}  // namespace hl::engine
