// DPAPI: data protected for this user or machine.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace hl {

struct UnprotectedData {
  std::vector<uint8_t> data;
  std::string description;  // the stored data description, as UTF-8
};

class Dpapi {
 public:
  virtual ~Dpapi() = default;
  // CryptUnprotectData without entropy or prompt (CRYPTPROTECT_UI_FORBIDDEN). Blocks briefly;
  // the system's buffers are released before returning.
  virtual Result<UnprotectedData> unprotect(std::span<const uint8_t> blob) = 0;
};

}  // namespace hl
