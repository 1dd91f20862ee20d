// The running system's version (RtlGetVersion) and product (GetProductInfo).
#pragma once

#include <cstdint>

namespace hl {

enum class ProductType : uint8_t { kWorkstation = 1, kDomainController = 2, kServer = 3 };

struct OsVersionInfo {
  uint32_t major = 10, minor = 0, build = 19045;
  ProductType productType = ProductType::kWorkstation;
  uint32_t productInfo = 0x30;  // GetProductInfo's product number (PRODUCT_PROFESSIONAL)
};

class OsVersion {
 public:
  virtual ~OsVersion() = default;
  virtual OsVersionInfo rtlGetVersion() = 0;
};

}  // namespace hl
