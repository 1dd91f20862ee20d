#include "tunnelconf/load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/secure.h"
#include "tunnelconf/name.h"
#include "tunnelconf/parse.h"

namespace hl {
namespace {

Error readError(const char* operation, std::string_view path, int code) {
  return Error::text(std::string(operation) + " " + std::string(path) + ": " + std::strerror(code));
}

Result<std::vector<uint8_t>> readWholeFile(std::string_view path) {
  const std::string pathText(path);
  const int fd = ::open(pathText.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return readError("open", path, errno);
  std::vector<uint8_t> bytes;
  uint8_t chunk[16384];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      ::close(fd);
      wipe(bytes);
      return readError("read", path, code);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  sodium_memzero(chunk, sizeof chunk);
  return bytes;
}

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
  auto bytes = readWholeFile(path);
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
