// Reading a whole file that must be a regular file of bounded size, such as a configuration file
// whose owner might have put a device or a pipe in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secure.h"

namespace hl {

// The bytes of the regular file at `path` (UTF-8). A device, pipe or folder is refused without
// waiting on it, and so is a file of more than `maxSize` bytes, also one that grows while it is
// read. Failures read "open <path>: ..." or "read <path>: ...". The buffers the bytes passed
// through are wiped, since the file may hold secrets.
Result<std::vector<uint8_t>> readRegularFile(std::string_view path, size_t maxSize);

// The texts of the two refusals, the same on every host.
inline Error notRegularFileError(std::string_view path) {
  return Error::text("read " + std::string(path) + ": not a regular file");
}
inline Error fileTooLargeError(std::string_view path, size_t maxSize) {
  return Error::text("read " + std::string(path) + ": file is larger than " +
                     std::to_string(maxSize) + " bytes");
}

// Appends `chunk` to `bytes` unless the file then holds more than `maxSize` (it may grow while it
// is read); then wipes `bytes` and answers the refusal. The chunk is wiped either way.
inline Error appendWithinBound(std::vector<uint8_t>& bytes, uint8_t* chunk, size_t size,
                               std::string_view path, size_t maxSize) {
  const bool fits = bytes.size() + size <= maxSize;
  if (fits) bytes.insert(bytes.end(), chunk, chunk + size);
  sodium_memzero(chunk, size);
  if (fits) return {};
  wipe(bytes);
  return fileTooLargeError(path, maxSize);
}

}  // namespace hl
