#include "tunnelconf/load.h"

#include <string>

#include "base/secure.h"
#include "platform/regular_file.h"
#include "tunnelconf/name.h"
#include "tunnelconf/parse.h"

namespace hl {
namespace {

// A configuration is a few kilobytes; this leaves room for thousands of peers while a file that
// is a device or a pipe, or absurdly large, cannot grow the process.
constexpr size_t kMaxConfigFileSize = 1 << 20;

}  // namespace

Result<std::vector<uint8_t>> DecryptConfigBlob(std::span<const uint8_t> blob,
                                               std::string_view name, Dpapi& dpapi) {
  auto plain = dpapi.unprotect(blob);
  if (!plain) return Error::wrap("unable to decrypt DPAPI protected data", plain.error());
  if (plain->description != name) {
    wipe(plain->data);
    return Error::text("input name does not match the stored name");
  }
  return std::move(plain->data);
}

Result<TunnelConfig> LoadTunnelConfig(std::string_view path, Variant variant, Dpapi& dpapi) {
  auto name = TunnelNameFromPath(path, variant);
  if (!name) return name.error();
  auto bytes = readRegularFile(path, kMaxConfigFileSize);
  if (!bytes) return bytes.error();
  if (path.ends_with(kDpapiSuffix)) {
    auto plain = DecryptConfigBlob(*bytes, *name, dpapi);
    if (!plain) return plain.error();
    bytes = std::move(*plain);
  }
  auto config = ParseWithEncodingFallback(*bytes, *name, variant);
  wipe(*bytes);
  return config;
}

}  // namespace hl
