/*
 * Answers version queries with errors alone: both path lookups share one helper that separates a
 * path stat can reach from one it cannot, and the block query refuses its input unread.
 */
#include "platform/linux/linux_file_version.h"

#include <sys/stat.h>

namespace hl {
namespace {

Error noVersionResource(const std::string& path) {
  struct stat info {};
  // c_str() ends at the first NUL, so without that check "a\0b" would be looked up as "a".
  if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0) {
    return Error::system(win::kFileNotFound);
  }
  // The shared error table lacks this code, so the text comes with it.
  return Error::withCause("The specified resource type cannot be found in the image file.",
                          Error::system(kErrorResourceTypeNotFound));
}

}  // namespace

Result<uint32_t> LinuxFileVersionInfo::getFileVersionInfoSize(const std::string& path) {
  return noVersionResource(path);
}

Error LinuxFileVersionInfo::getFileVersionInfo(const std::string& path,
                                               std::span<uint8_t> /*block*/) {
  return noVersionResource(path);
}

Result<std::span<const uint8_t>> LinuxFileVersionInfo::verQueryValue(
    std::span<const uint8_t> /*block*/, const std::string& /*subBlock*/) {
  return Error::system(win::kInvalidParameter);
}

}  // namespace hl
