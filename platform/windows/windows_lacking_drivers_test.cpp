// The driver backends beside doubles that each lack one export: the run's error names the missing
// function, and what was created before is released.
#include <gtest/gtest.h>

#include "engine/tun_device.h"
#include "platform/windows/windows_wintun.h"
#include "platform/windows/windows_wireguardnt.h"
#include "tests/windows_doubles/double_exports.h"
#include "tests/windows_doubles/wintun/wintun_double_api.h"
#include "tests/windows_doubles/wireguard/wireguard_double_api.h"
#include "tunnel/wireguard_driver.h"

namespace hl {
namespace {

std::string recordOf(const driver_double::DoubleExports& exports, const std::string& name) {
  auto record = exports.get<wintun_double::RecordFn>(name);
  if (!record) return {};
  std::string text(record(nullptr, 0), '\0');
  record(text.data(), static_cast<uint32_t>(text.size()));
  text.pop_back();
  return text;
}

TEST(LackingDrivers, AWintunWithoutTheReadEventStartsNoSessionAndReleasesItsAdapter) {
  Log log([](const LogLine&) {});
  WindowsWintun wintun;
  engine::WintunLibrary library(wintun, log);
  auto device = engine::TunDevice::create(library, "wg0", "WireGuard", Guid{}, [] {});
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().message(),
            "Error starting session: Error getting WintunGetReadWaitEvent address: The specified "
            "procedure could not be found.");
  EXPECT_TRUE(device.error().hasCode(win::kProcNotFound));
  const driver_double::DoubleExports exports("wintun.dll");
  EXPECT_EQ(recordOf(exports, "WintunDoubleRecord"),
            "WintunSetLogger callback=set\n"
            "WintunCreateAdapter name=wg0 type=WireGuard guid=00000000-0000-0000-0000\n"
            "WintunGetAdapterLUID\n"
            "WintunCloseAdapter\n");
}

TEST(LackingDrivers, AWireGuardNtWithoutAdapterLoggingFailsThatStepByName) {
  Log log([](const LogLine&) {});
  WindowsWireGuardNt port;
  WireGuardDriver driver(port, log);
  auto adapter = driver.createAdapter("wg0", "WireGuard", Guid{});
  ASSERT_TRUE(adapter.ok()) << adapter.error().message();
  Error error = (*adapter)->setLogging(true);
  EXPECT_EQ(error.message(),
            "Error getting WireGuardSetAdapterLogging address: The specified procedure could not "
            "be found.");
  adapter->reset();
  const driver_double::DoubleExports exports("wireguard.dll");
  EXPECT_EQ(recordOf(exports, "WireGuardDoubleRecord"),
            "WireGuardSetLogger callback=set\n"
            "WireGuardCreateAdapter name=wg0 type=WireGuard guid=00000000\n"
            "WireGuardCloseAdapter\n");
}

}  // namespace
}  // namespace hl
