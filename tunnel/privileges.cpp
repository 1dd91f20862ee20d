/*
 * Strips the process token of each privilege it holds except SeLoadDriverPrivilege. The token is
 * asked for a size, then for its list, which is parsed with bounds checks and turned into a list
 * of removals.
 */
#include "tunnel/privileges.h"

#include <vector>

namespace hl {
namespace {

constexpr const char* kKeptPrivilege = "SeLoadDriverPrivilege";

// Puts the lowest byte first whatever the host's byte order; the caller checks the bounds.
uint64_t readLittle(const std::vector<uint8_t>& bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

// The entries of a TOKEN_PRIVILEGES answer; an error when it holds fewer than it announces.
Result<std::vector<LuidAndAttributes>> parsePrivileges(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kTokenPrivilegesHeader) {
    return Error::text("GetTokenInformation returned incomplete data");
  }
  const uint64_t count = readLittle(bytes, 0, 4);
  // Dividing the room, rather than multiplying the count, cannot overflow.
  if (count > (bytes.size() - kTokenPrivilegesHeader) / kLuidAndAttributesSize) {
    return Error::text("GetTokenInformation returned incomplete data");
  }
  std::vector<LuidAndAttributes> entries;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t at = kTokenPrivilegesHeader + i * kLuidAndAttributesSize;
    entries.push_back({readLittle(bytes, at, 8), static_cast<uint32_t>(readLittle(bytes, at + 8, 4))});
  }
  return entries;
}

}  // namespace

Error dropPrivileges(ProcessToken& token) {
  const uint32_t size = token.tokenPrivilegesSize();
  if (size == 0) return Error::text("GetTokenInformation failed to provide a buffer size");
  auto bytes = token.tokenPrivileges(size);
  if (!bytes) return bytes.error();
  auto entries = parsePrivileges(*bytes);
  if (!entries) return entries.error();
  // Looked up before anything changes, so a failure leaves the token as it was.
  auto kept = token.lookupPrivilegeValue(kKeptPrivilege);
  if (!kept) return kept.error();
  std::vector<LuidAndAttributes> changes;
  for (const LuidAndAttributes& entry : *entries) {
    // Removal is final for this token. The kept privilege is left out and so retains its present
    // state, enabled or not.
    if (entry.luid != *kept) changes.push_back({entry.luid, kSePrivilegeRemoved});
  }
  return token.adjustTokenPrivileges(changes);
}

}  // namespace hl
