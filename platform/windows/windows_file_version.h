// Version resources of files through version.dll: GetFileVersionInfoSizeW, GetFileVersionInfoW
// and VerQueryValueW.
#pragma once

#include "platform/file_version.h"

namespace hl {

class WindowsFileVersionInfo final : public FileVersionInfo {
 public:
  Result<uint32_t> getFileVersionInfoSize(const std::string& path) override;
  Error getFileVersionInfo(const std::string& path, std::span<uint8_t> block) override;
  // A value that does not lie wholly inside `block` is refused with ERROR_INVALID_DATA.
  Result<std::span<const uint8_t>> verQueryValue(std::span<const uint8_t> block,
                                                 const std::string& subBlock) override;
};

}  // namespace hl
