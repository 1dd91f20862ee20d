// The WireGuardNT backend against the wireguard.dll double beside this test, driven as corelink
// drives it (through the tunnel's driver wrapper): the configuration buffer tunnelconf builds
// reaches the driver and reads back byte for byte, the double turns away buffers that break the
// driver's layout, and the driver's logger lands in the run's log.
#include "platform/windows/windows_wireguardnt.h"

#include <cstdio>
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "platform/wireguardnt_layout.h"
#include "tests/windows_doubles/double_exports.h"
#include "tests/windows_doubles/wireguard/wireguard_double_api.h"
#include "tunnel/wireguard_driver.h"
#include "tunnelconf/engine_config.h"
#include "tunnelconf/parse.h"
#include "tunnelconf/test_keys.h"

namespace hl {
namespace {

namespace layout = wireguardnt;

const std::string kConfiguration = std::string("[Interface]\nPrivateKey = ") +
                                   testing::kPrivateKey +
                                   "\nListenPort = 51820\n"
                                   "[Peer]\nPublicKey = " + testing::kPublicKey +
                                   "\nPresharedKey = " + testing::kPresharedKey +
                                   "\nEndpoint = [fe80::1%7]:443\n"
                                   "AllowedIPs = 10.0.0.0/8, fd00::/64\n"
                                   "PersistentKeepalive = 25\n"
                                   "[Peer]\nPublicKey = " + testing::kOtherPublicKey +
                                   "\nEndpoint = 192.0.2.7:51820\nAllowedIPs = 0.0.0.0/0\n";

class WindowsWireGuardNtTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  std::string calls() {
    std::string text(record(nullptr, 0), '\0');
    record(text.data(), static_cast<uint32_t>(text.size()));
    text.pop_back();
    return text;
  }
  std::vector<uint8_t> driverConfiguration() {
    auto parsed = ParseTunnelConfig(kConfiguration, "wg0", Variant::kCorelink);
    EXPECT_TRUE(parsed.ok()) << parsed.error().message();
    return parsed.ok() ? BuildDriverConfiguration(*parsed) : std::vector<uint8_t>();
  }

  std::mutex mutex;
  std::vector<std::string> lines;  // guarded by mutex
  Log log{[this](const LogLine& line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line.full);
  }};
  WindowsWireGuardNt port;
  WireGuardDriver driver{port, log};
  driver_double::DoubleExports exports{"wireguard.dll"};
  wireguard_double::ResetFn reset = exports.get<wireguard_double::ResetFn>("WireGuardDoubleReset");
  wireguard_double::RecordFn record =
      exports.get<wireguard_double::RecordFn>("WireGuardDoubleRecord");
  wireguard_double::FailCallFn failCall =
      exports.get<wireguard_double::FailCallFn>("WireGuardDoubleFailCall");
  wireguard_double::LogFn driverLog = exports.get<wireguard_double::LogFn>("WireGuardDoubleLog");
  wireguard_double::GrowOnReadFn growOnRead =
      exports.get<wireguard_double::GrowOnReadFn>("WireGuardDoubleGrowOnRead");
};

std::string hexOf(std::span<const uint8_t> bytes) {
  std::string out;
  char digits[3];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    out += digits;
  }
  return out;
}

TEST_F(WindowsWireGuardNtTest, CorelinksSequenceSetsTheBufferTunnelconfBuildsByteForByte) {
  Guid guid;
  guid.bytes = {0x78, 0x56, 0x34, 0x12};
  const std::vector<uint8_t> buffer = driverConfiguration();
  ASSERT_EQ(buffer.size(), 80u + 2 * 136 + 3 * 24);
  {
    auto adapter = driver.createAdapter("wg0", "WireGuard", guid);
    ASSERT_TRUE(adapter.ok()) << adapter.error().message();
    auto luid = (*adapter)->luid();
    ASSERT_TRUE(luid.ok());
    EXPECT_EQ(*luid, 0x0035'0000'0000'0001u);
    auto version = driver.runningDriverVersion();
    ASSERT_TRUE(version.ok());
    EXPECT_EQ(*version, 0x00010000u);
    ASSERT_FALSE((*adapter)->setLogging(true));
    Error set = (*adapter)->setConfiguration(buffer);
    ASSERT_FALSE(set) << set.message() << "\n" << calls();
    ASSERT_FALSE((*adapter)->setState(WireGuardAdapterState::kUp));
    auto state = (*adapter)->state();
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(*state, WireGuardAdapterState::kUp);
  }
  EXPECT_EQ(calls(), "WireGuardSetLogger callback=set\n"
                     "WireGuardCreateAdapter name=wg0 type=WireGuard guid=12345678\n"
                     "WireGuardGetAdapterLUID\n"
                     "WireGuardGetRunningDriverVersion\n"
                     "WireGuardSetAdapterLogging state=1\n"
                     "WireGuardSetConfiguration bytes=424 " + hexOf(buffer) + "\n"
                     "WireGuardSetAdapterState state=1\n"
                     "WireGuardGetAdapterState\n"
                     "WireGuardCloseAdapter\n");
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Created adapter wg0\n)")))
      << lines[0];
}

TEST_F(WindowsWireGuardNtTest, ReadsTheConfigurationBackWhileItGrows) {
  ASSERT_FALSE(port.loadLibrary());
  auto adapter = port.createAdapter("wg0", "WireGuard", Guid{});
  ASSERT_TRUE(adapter.ok());
  // 40 peers: larger than the first read's buffer, so the read must ask again.
  std::vector<uint8_t> buffer(layout::kInterfaceSize + 40 * layout::kPeerSize);
  buffer[layout::interface_field::kPeersCount] = 40;
  for (size_t peer = 0; peer < 40; ++peer) {
    buffer[layout::kInterfaceSize + peer * layout::kPeerSize] = layout::kPeerHasPublicKey;
    buffer[layout::kInterfaceSize + peer * layout::kPeerSize + 8] = static_cast<uint8_t>(peer);
  }
  ASSERT_FALSE(port.setConfiguration(*adapter, buffer));
  growOnRead(3);
  auto readBack = port.getConfiguration(*adapter);
  ASSERT_TRUE(readBack.ok()) << readBack.error().message();
  ASSERT_EQ(readBack->size(), buffer.size() + 3 * layout::kPeerSize);
  EXPECT_EQ(std::vector<uint8_t>(readBack->begin() + layout::kInterfaceSize, readBack->begin() + buffer.size()),
            std::vector<uint8_t>(buffer.begin() + layout::kInterfaceSize, buffer.end()));
  EXPECT_EQ((*readBack)[layout::interface_field::kPeersCount], 43);
  EXPECT_NE(calls().find("WireGuardGetConfiguration bytes=4096\n"
                         "WireGuardGetConfiguration bytes=5520\n"
                         "WireGuardGetConfiguration bytes=5656\n"
                         "WireGuardGetConfiguration bytes=5792\n"
                         "WireGuardGetConfiguration bytes=5928\n"),
            std::string::npos)
      << calls();
  port.closeAdapter(*adapter);
}

// A record of the corelink buffer with one field broken.
struct BrokenBuffer {
  const char* name;
  size_t offset;
  uint8_t value;
  const char* fault;  // as the double records it
};

class WireGuardLayoutTest : public WindowsWireGuardNtTest,
                            public ::testing::WithParamInterface<BrokenBuffer> {};

TEST_P(WireGuardLayoutTest, TheDoubleTurnsAwayABufferThatBreaksTheLayout) {
  std::vector<uint8_t> buffer = driverConfiguration();
  buffer[GetParam().offset] = GetParam().value;
  ASSERT_FALSE(port.loadLibrary());
  auto adapter = port.createAdapter("wg0", "WireGuard", Guid{});
  ASSERT_TRUE(adapter.ok());
  EXPECT_EQ(port.setConfiguration(*adapter, buffer).code(), win::kInvalidParameter);
  EXPECT_NE(calls().find(std::string("rejected: ") + GetParam().fault + "\n"), std::string::npos)
      << calls();
  port.closeAdapter(*adapter);
}

constexpr size_t kFirstPeer = layout::kInterfaceSize;
constexpr size_t kFirstIp = kFirstPeer + layout::kPeerSize;
constexpr size_t kSecondPeer = kFirstIp + 2 * layout::kAllowedIpSize;

INSTANTIATE_TEST_SUITE_P(
    Fields, WireGuardLayoutTest,
    ::testing::Values(
        BrokenBuffer{"InterfaceFlag", layout::interface_field::kFlags, 0x16,
                     "unknown interface flags"},
        BrokenBuffer{"InterfacePadding", 70, 1, "interface padding not zero"},
        BrokenBuffer{"PeersCount", layout::interface_field::kPeersCount, 1,
                     "length 424 where the records take 264"},
        BrokenBuffer{"UnusedPeerFlag", kFirstPeer, 0x1F, "peer 0: unknown flags"},
        BrokenBuffer{"Reserved", kFirstPeer + layout::peer_field::kReserved, 1,
                     "peer 0: reserved not zero"},
        BrokenBuffer{"PeerTail", kFirstPeer + 132, 1, "peer 0: padding not zero"},
        BrokenBuffer{"EndpointFamily", kFirstPeer + layout::peer_field::kEndpoint, 7,
                     "peer 0: endpoint of family 7"},
        BrokenBuffer{"AllowedIpsCount", kSecondPeer + layout::peer_field::kAllowedIpsCount, 9,
                     "peer 1: allowed IPs past the end"},
        BrokenBuffer{"IPv4Prefix", kFirstIp + layout::allowed_ip_field::kCidr, 33,
                     "peer 0: IPv4 prefix longer than 32"},
        BrokenBuffer{"AllowedIpFlag", kFirstIp + 20, 2, "peer 0: unknown allowed IP flags"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowsWireGuardNtTest, AMisalignedBufferReachesTheDriverAligned) {
  const std::vector<uint8_t> buffer = driverConfiguration();
  std::vector<uint8_t> shifted(buffer.size() + 1);
  std::memcpy(shifted.data() + 1, buffer.data(), buffer.size());
  ASSERT_FALSE(port.loadLibrary());
  auto adapter = port.createAdapter("wg0", "WireGuard", Guid{});
  ASSERT_TRUE(adapter.ok());
  ASSERT_FALSE(port.setConfiguration(*adapter, std::span(shifted).subspan(1)));
  auto readBack = port.getConfiguration(*adapter);
  ASSERT_TRUE(readBack.ok());
  EXPECT_EQ(*readBack, buffer);
  port.closeAdapter(*adapter);
}

TEST_F(WindowsWireGuardNtTest, ReportsTheDriversErrors) {
  failCall("WireGuardGetRunningDriverVersion", 1, win::kFileNotFound);
  auto version = driver.runningDriverVersion();
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().code(), win::kFileNotFound);

  failCall("WireGuardCreateAdapter", 1, win::kAccessDenied);
  auto refused = driver.createAdapter("wg0", "WireGuard", Guid{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), win::kAccessDenied);

  auto adapter = driver.createAdapter("wg0", "WireGuard", Guid{});
  ASSERT_TRUE(adapter.ok());
  failCall("WireGuardSetAdapterLogging", 1, win::kGenFailure);
  EXPECT_EQ((*adapter)->setLogging(true).code(), win::kGenFailure);
  failCall("WireGuardSetAdapterState", 1, win::kInvalidState);
  EXPECT_EQ((*adapter)->setState(WireGuardAdapterState::kUp).code(), win::kInvalidState);
  failCall("WireGuardGetAdapterState", 1, win::kInvalidHandle);
  EXPECT_EQ((*adapter)->state().error().code(), win::kInvalidHandle);
}

TEST_F(WindowsWireGuardNtTest, TheDriversMessagesFromManyThreadsBecomeWholeLogLines) {
  log.setPrefix("[wg0] ");
  ASSERT_TRUE(driver.runningDriverVersion().ok());  // loads the library, which sets the logger
  constexpr uint32_t kThreads = 8;
  driverLog(2, u"Handshake for peer 1 (caf\u00e9) did not complete", kThreads);
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), kThreads);
  const std::regex format(
      R"(\[wg0\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d Handshake for peer 1 \(caf\xC3\xA9\) did not complete\n)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, format)) << line;
}

}  // namespace
}  // namespace hl
