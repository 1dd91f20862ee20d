/*
 * Builds the banner from the Windows version, the product type and a check for Server Core, which
 * reads the registry or the product number depending on the version. Nothing is cached, so each
 * call queries the system again.
 */
#include "tunnel/version_banner.h"

#include <algorithm>
#include <array>

namespace hl {
namespace {

constexpr const char* kServerLevels =
    R"(Software\Microsoft\Windows NT\CurrentVersion\Server\ServerLevels)";

bool registryFlagIsOne(Registry& registry, const char* name) {
  auto value = registry.getLocalMachineValue(kServerLevels, name);
  // A missing value, another type or any number but 1 counts as not set.
  return value && value->type == RegistryType::kDword && value->number == 1;
}

// GetProductInfo's Server Core product numbers.
bool isServerCoreProduct(uint32_t product) {
  static constexpr std::array<uint32_t, 16> kCoreProducts = {
      0x0C, 0x0D, 0x0E, 0x1D, 0x27, 0x28, 0x29, 0x2B, 0x2C, 0x2D, 0x2E, 0x35, 0x39, 0x3F, 0x91, 0x92};
  return std::find(kCoreProducts.begin(), kCoreProducts.end(), product) != kCoreProducts.end();
}

bool isServerCore(const OsVersionInfo& info, Registry& registry) {
  // Version 6.1 is judged by its product number, 6.2 and 10.0 by the registry flags.
  const bool modern = info.major > 6 || (info.major == 6 && info.minor >= 2);
  if (!modern) return isServerCoreProduct(info.productInfo);
  // The graphical shell's flag overrides the other two.
  return (registryFlagIsOne(registry, "NanoServer") || registryFlagIsOne(registry, "ServerCore")) &&
         !registryFlagIsOne(registry, "Server-Gui-Shell");
}

}  // namespace

std::string windowsName(OsVersion& os, Registry& registry) {
  const OsVersionInfo info = os.rtlGetVersion();
  std::string edition;
  // Any other product type leaves the edition empty; a core server with version 10.0 and build
  // 20348 gives "Windows Server Core 10.0.20348".
  if (info.productType == ProductType::kDomainController) edition = " Controller";
  if (info.productType == ProductType::kServer) edition = " Server";
  if (isServerCore(info, registry)) edition += " Core";
  return "Windows" + edition + " " + std::to_string(info.major) + "." + std::to_string(info.minor) +
         "." + std::to_string(info.build);
}

std::string versionBanner(Variant variant, OsVersion& os, Registry& registry) {
  const char* engineVersion = variant == Variant::kHushlink ? "0.3.15" : "0.5.3";
  return std::string("WireGuard/") + engineVersion + " (" + windowsName(os, registry) + "; amd64)";
}

}  // namespace hl
