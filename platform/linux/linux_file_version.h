// Version resources on Linux: executable files here (ELF) carry none. A file that exists answers
// ERROR_RESOURCE_TYPE_NOT_FOUND, as Windows answers for a file without a version resource; a path
// that names nothing answers ERROR_FILE_NOT_FOUND. Callers asking for a driver's version thus
// learn that it has none and skip, as they would on Windows.
#pragma once

#include "platform/file_version.h"

namespace hl {

inline constexpr uint32_t kErrorResourceTypeNotFound = 1813;

class LinuxFileVersionInfo final : public FileVersionInfo {
 public:
  Result<uint32_t> getFileVersionInfoSize(const std::string& path) override;
  Error getFileVersionInfo(const std::string& path, std::span<uint8_t> block) override;
  // No block came from this backend: any block given is not a version resource
  // (ERROR_INVALID_PARAMETER).
  Result<std::span<const uint8_t>> verQueryValue(std::span<const uint8_t> block,
                                                 const std::string& subBlock) override;
};

}  // namespace hl
