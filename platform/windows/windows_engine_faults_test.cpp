// The engine on the Windows backends when a driver ring or a socket breaks under it: the engine
// keeps what it can, closes without a hang, and leaves no handle, thread, session, adapter or
// registered buffer behind. (Each backend's own faults are in its suite.)
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "engine/runtime/tunnel_engine.h"
#include "platform/windows/windows_udp.h"
#include "platform/windows/windows_wintun.h"
#include "tests/windows_doubles/double_exports.h"
#include "tests/windows_doubles/process_census.h"
#include "tests/windows_doubles/rio/overlapped_rio.h"
#include "tests/windows_doubles/wintun/wintun_double_api.h"

namespace hl {
namespace {

constexpr auto kBound = std::chrono::seconds(10);  // only a hang takes this long

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port that nothing on loopback holds right now.
uint16_t freePort() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address = loopback(0);
  int size = sizeof address;
  bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  closesocket(s);
  return ntohs(address.sin_port);
}

// Sends one datagram to the engine's port on loopback from a socket of its own.
void sendTo(uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  const sockaddr_in to = loopback(port);
  const char byte = 1;
  sendto(s, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  closesocket(s);
}

struct Winsock {
  Winsock() { WSAStartup(MAKEWORD(2, 2), &data); }
  ~Winsock() { WSACleanup(); }
  WSADATA data;
};

struct Fault {
  const char* name;
  // Breaks the running engine listening on `port`.
  std::function<void(uint16_t port, wintun_double::CorruptRingFn corrupt, OverlappedRio& rio)>
      cause;
  bool adapterCloses;  // the engine's adapter goes, as the ring is broken for good
};

class EngineFaultTest : public ::testing::TestWithParam<Fault> {
 protected:
  // One engine run on the double and the test's registered-I/O table, broken as the case says.
  void runBroken() {
    Log log([](const LogLine&) {});
    WindowsWintun wintun;
    engine::WintunLibrary library(wintun, log);
    std::promise<void> closed;
    auto tun =
        engine::TunDevice::create(library, "wg0", "WireGuard", Guid{}, [&] { closed.set_value(); });
    ASSERT_TRUE(tun.ok()) << tun.error().message();
    WindowsUdp udp(rio.source());
    RealClock clock;
    engine::TunnelEngine engine(clock, std::move(*tun), udp);
    const uint16_t port = freePort();
    ASSERT_FALSE(engine.ipcSet("private_key=" + std::string(63, '0') +
                               "1\nlisten_port=" + std::to_string(port) + "\n"));
    ASSERT_FALSE(engine.up());
    GetParam().cause(port, corrupt, rio);
    if (GetParam().adapterCloses) {
      ASSERT_EQ(closed.get_future().wait_for(kBound), std::future_status::ready);
    }
    auto closing = std::async(std::launch::async, [&] { engine.close(); });
    ASSERT_EQ(closing.wait_for(kBound), std::future_status::ready) << "the engine hangs in close";
  }

  std::string calls() {
    std::string text(record(nullptr, 0), '\0');
    record(text.data(), static_cast<uint32_t>(text.size()));
    return text;
  }

  Winsock winsock;
  OverlappedRio rio;  // its own thread lives for the whole case
  driver_double::DoubleExports exports{"wintun.dll"};
  wintun_double::ResetFn reset = exports.get<wintun_double::ResetFn>("WintunDoubleReset");
  wintun_double::RecordFn record = exports.get<wintun_double::RecordFn>("WintunDoubleRecord");
  wintun_double::CorruptRingFn corrupt =
      exports.get<wintun_double::CorruptRingFn>("WintunDoubleCorruptRing");
};

// What the process holds grows by less than one per run: a run leaves nothing behind, while Wine
// makes a few objects of its own once, at a time of its choosing.
TEST_P(EngineFaultTest, TheEngineClosesAndLeavesNothingBehind) {
  // The first runs start what the process keeps (Winsock's, the run time's, Wine's).
  for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(runBroken());
  const size_t handles = process_census::handleCount();
  const size_t threads = process_census::threadCount();
  ASSERT_GT(handles, 0u);
  constexpr size_t kRounds = 8;
  for (size_t round = 0; round < kRounds; ++round) {
    reset();
    ASSERT_NO_FATAL_FAILURE(runBroken()) << round;
    EXPECT_NE(calls().find("WintunEndSession\nWintunCloseAdapter\n"), std::string::npos) << calls();
    EXPECT_EQ(rio.registeredBuffers(), 0u);
    EXPECT_EQ(rio.completionQueues(), 0u);
    EXPECT_EQ(rio.requestsInFlight(), 0u);
  }
  EXPECT_LT(process_census::handleCount(), handles + kRounds);
  EXPECT_LT(process_census::threadCount(), threads + kRounds);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EngineFaultTest,
    ::testing::Values(
        Fault{"ARingThatReportsInvalidData",
              [](uint16_t, wintun_double::CorruptRingFn corrupt, OverlappedRio&) { corrupt(); },
              true},
        Fault{"AReceiveFailingWithASocketError",
              [](uint16_t port, wintun_double::CorruptRingFn, OverlappedRio& rio) {
                const size_t before = rio.calls("RIODequeueCompletion");
                rio.failReceive(1, WSAENETRESET);
                sendTo(port);
                // The engine's receiver has taken the failure once it dequeued again.
                for (int i = 0; i < 500 && rio.calls("RIODequeueCompletion") == before; ++i) {
                  Sleep(10);
                }
                EXPECT_GT(rio.calls("RIODequeueCompletion"), before) << "no receive ended";
              },
              false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hl
