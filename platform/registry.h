// Registry values (RegGetValue on HKEY_LOCAL_MACHINE).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hl {

enum class RegistryType : uint32_t {
  kString = 1,
  kExpandString = 2,
  kBinary = 3,
  kDword = 4,
  kQword = 11,
};

struct RegistryValue {
  bool isNumber() const { return type == RegistryType::kDword || type == RegistryType::kQword; }

  RegistryType type = RegistryType::kDword;
  uint64_t number = 0;  // for kDword and kQword
  std::string text;    // for the string types
};

class Registry {
 public:
  virtual ~Registry() = default;
  // A value under HKEY_LOCAL_MACHINE\`path`; ERROR_FILE_NOT_FOUND when the key or value is absent.
  virtual Result<RegistryValue> getLocalMachineValue(std::string_view path,
                                                     std::string_view name) = 0;
};

}  // namespace hl
