#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/secure.h"
#include "platform/linux/unique_fd.h"

namespace hl {
namespace {

Error readError(const char* operation, std::string_view path, int code) {
  return Error::text(std::string(operation) + " " + std::string(path) + ": " + std::strerror(code));
}

Result<std::vector<uint8_t>> readAll(int fd, std::string_view path, size_t expectedSize,
                                     size_t maxSize) {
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
    if (Error error = appendWithinBound(bytes, chunk, static_cast<size_t>(got), path, maxSize)) {
      return error;
    }
  }
  return bytes;
}

}  // namespace

Result<std::vector<uint8_t>> readRegularFile(std::string_view path, size_t maxSize) {
  const std::string pathText(path);
  // Non-blocking, so that a FIFO in the file's place is refused instead of waited on.
  UniqueFd fd(::open(pathText.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return readError("open", path, errno);
  // Checked on the open file, so the file read is the file checked.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return readError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return notRegularFileError(path);
  if (static_cast<uint64_t>(info.st_size) > maxSize) return fileTooLargeError(path, maxSize);
  return readAll(fd.get(), path, static_cast<size_t>(info.st_size), maxSize);
}

}  // namespace hl
