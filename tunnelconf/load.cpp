#include "tunnelconf/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/secure.h"
#include "platform/linux/unique_fd.h"
#include "tunnelconf/name.h"
#include "tunnelconf/parse.h"

namespace hl {
namespace {

Error readError(const char* operation, std::string_view path, int code) {
  return Error::text(std::string(operation) + " " + std::string(path) + ": " + std::strerror(code));
}

// A configuration is a few kilobytes; this leaves room for thousands of peers while a file that
// is a device or a pipe, or absurdly large, cannot grow the process.
constexpr size_t kMaxConfigFileSize = 1 << 20;

Error tooLargeError(std::string_view path) {
  return Error::text("read " + std::string(path) + ": file is larger than " +
                     std::to_string(kMaxConfigFileSize) + " bytes");
}

Result<std::vector<uint8_t>> readAll(int fd, std::string_view path, size_t expectedSize) {
  std::vector<uint8_t> bytes;
  bytes.reserve(expectedSize);  // fewer reallocations leaving copies of the text behind
  uint8_t chunk[16384];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      wipe(bytes);
      return readError("read", path, code);
    }
    if (got == 0) break;
    // The file may have grown since it was measured.
    const bool fits = bytes.size() + static_cast<size_t>(got) <= kMaxConfigFileSize;
    if (fits) bytes.insert(bytes.end(), chunk, chunk + got);
    sodium_memzero(chunk, sizeof chunk);
    if (!fits) {
      wipe(bytes);
      return tooLargeError(path);
    }
  }
  return bytes;
}

Result<std::vector<uint8_t>> readWholeFile(std::string_view path) {
  const std::string pathText(path);
  // Non-blocking, so that a FIFO in the file's place is refused instead of waited on.
  UniqueFd fd(::open(pathText.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return readError("open", path, errno);
  // Checked on the open file, so the file read is the file checked.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return readError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return Error::text("read " + pathText + ": not a regular file");
  if (static_cast<uint64_t>(info.st_size) > kMaxConfigFileSize) return tooLargeError(path);
  return readAll(fd.get(), path, static_cast<size_t>(info.st_size));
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
