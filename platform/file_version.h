// The version resource of a file (version.dll): its size, its bytes, and a value inside it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace hl {

class FileVersionInfo {
 public:
  virtual ~FileVersionInfo() = default;
  // GetFileVersionInfoSizeW: bytes of the file's version resource; an error when it has none.
  virtual Result<uint32_t> getFileVersionInfoSize(const std::string& path) = 0;
  // GetFileVersionInfoW: copies the resource into `block` (sized as the call above said).
  virtual Error getFileVersionInfo(const std::string& path, std::span<uint8_t> block) = 0;
  // VerQueryValueW: the value named `subBlock` ("\\" for the root) as a view into `block`.
  virtual Result<std::span<const uint8_t>> verQueryValue(std::span<const uint8_t> block,
                                                         const std::string& subBlock) = 0;
};

}  // namespace hl
