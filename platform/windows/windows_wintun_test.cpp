// The Wintun backend against the wintun.dll double beside this test: adapters, the session's
// rings in both directions, the ring's faults and the library's logger, through the engine's TUN
// device where the engine is what uses them.
#include "platform/windows/windows_wintun.h"

#include <windows.h>

#include <future>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tun_device.h"
#include "tests/windows_doubles/double_exports.h"
#include "tests/windows_doubles/wintun/wintun_double_api.h"

namespace hl {
namespace {

// The smallest ring keeps the tests short: a few packets are enough to fill it or to wrap it.
constexpr uint32_t kSmallestRing = wintun::kMinRingCapacity;
constexpr uint32_t kWaitMs = 10000;  // only a broken backend waits this long

// Byte i is seed + 7 * i, modulo 256: packetOf(3, 250) is 250, 1, 8. Packets of one length whose
// seeds differ therefore differ in every byte, so a mixed-up or shifted packet fails the
// comparison.
std::vector<uint8_t> packetOf(size_t size, uint8_t seed) {
  std::vector<uint8_t> packet(size);
  for (size_t i = 0; i < size; ++i) packet[i] = static_cast<uint8_t>(seed + i * 7);
  return packet;
}

// Holds both ends of the ring: the backend under test, and the double's exports that play the
// network stack and record the calls. Members are initialised in the order of their declaration,
// so `exports` must stay above the function pointers fetched from it.
class WindowsWintunTest : public ::testing::Test {
 public:  // the fault table reaches the double through the fixture
  void SetUp() override {
    // An Error is true when it holds a failure, hence ASSERT_FALSE for success. The reset follows
    // so that a test does not start with what an earlier one left in the double.
    ASSERT_FALSE(wintun.loadLibrary());
    reset();
  }

  // Gives null after a failed creation, which EXPECT records without ending the test, so callers
  // assert on the result before they use it.
  std::unique_ptr<WintunAdapter> adapter() {
    auto created = wintun.createAdapter("wg0", "WireGuard", Guid{});
    EXPECT_TRUE(created.ok()) << created.error().message();
    return created.ok() ? std::move(*created) : nullptr;
  }
  // Callers keep the session in a variable declared after the adapter's. Locals are destroyed in
  // reverse order, so the session ends before its adapter closes, unless a test closes the adapter
  // itself.
  std::unique_ptr<WintunSession> session(WintunAdapter& on, uint32_t capacity = kSmallestRing) {
    auto started = on.startSession(capacity);
    EXPECT_TRUE(started.ok()) << started.error().message();
    return started.ok() ? std::move(*started) : nullptr;
  }
  bool writeIntoAdapter(const std::vector<uint8_t>& packet) {
    return write(packet.data(), static_cast<uint32_t>(packet.size())) != FALSE;
  }
  // Starts with room for the largest packet and shrinks to the length read. A read that returns 0
  // leaves an empty vector, which equals none of the expected packets.
  std::vector<uint8_t> readSent() {
    std::vector<uint8_t> packet(wintun::kMaxIpPacketSize);
    packet.resize(read(packet.data(), static_cast<uint32_t>(packet.size()), kWaitMs));
    return packet;
  }
  // Asks for the size first, then for the text. The size counts the terminating zero, which
  // pop_back removes: 21 bytes give 20 characters.
  std::string calls() {
    std::string text(record(nullptr, 0), '\0');
    record(text.data(), static_cast<uint32_t>(text.size()));
    text.pop_back();
    return text;
  }

  WindowsWintun wintun;
  driver_double::DoubleExports exports{"wintun.dll"};
  wintun_double::ResetFn reset = exports.get<wintun_double::ResetFn>("WintunDoubleReset");
  wintun_double::RecordFn record = exports.get<wintun_double::RecordFn>("WintunDoubleRecord");
  wintun_double::FailCallFn failCall =
      exports.get<wintun_double::FailCallFn>("WintunDoubleFailCall");
  wintun_double::WritePacketFn write =
      exports.get<wintun_double::WritePacketFn>("WintunDoubleWritePacket");
  wintun_double::ReadPacketFn read =
      exports.get<wintun_double::ReadPacketFn>("WintunDoubleReadPacket");
  wintun_double::CorruptRingFn corrupt =
      exports.get<wintun_double::CorruptRingFn>("WintunDoubleCorruptRing");
  wintun_double::LogFn log = exports.get<wintun_double::LogFn>("WintunDoubleLog");
};

TEST_F(WindowsWintunTest, CreatesTheAdapterWithTheRequestedGuidAndClosesIt) {
  Guid guid;
  // The bytes run from A0 to AF. The expected text shows the first fields as little-endian
  // numbers, A0 A1 A2 A3 becoming A3A2A1A0, which proves that the bytes reached the library in
  // unchanged order.
  for (size_t i = 0; i < guid.bytes.size(); ++i) guid.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  {
    // The accented letter shows that the name survives the way from UTF-8 to UTF-16. The inner
    // scope destroys the adapter before the record is read, so that the close is in it.
    auto created = wintun.createAdapter("wg\xC3\xA9", "WireGuard", guid);
    ASSERT_TRUE(created.ok()) << created.error().message();
    EXPECT_EQ((*created)->luid(), 0x0006'0000'0000'0001u);
  }
  EXPECT_EQ(calls(),
            "WintunCreateAdapter name=wg\xC3\xA9 type=WireGuard guid=A3A2A1A0-A5A4-A7A6-A8A9\n"
            "WintunGetAdapterLUID\n"
            "WintunCloseAdapter\n");
}

TEST_F(WindowsWintunTest, ReportsTheLibrarysErrors) {
  failCall("WintunCreateAdapter", 1, ERROR_ACCESS_DENIED);
  // Without a guid the backend passes a null pointer in its place.
  auto created = wintun.createAdapter("wg0", "WireGuard", std::nullopt);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().code(), uint32_t{ERROR_ACCESS_DENIED});

  // The injected failure was used up by the call above, so this creation succeeds.
  auto made = adapter();
  ASSERT_TRUE(made);
  // Half the minimum, a size that is no power of two, and twice the maximum: the library refuses
  // all three, and the backend hands on its error.
  for (uint32_t capacity : {kSmallestRing / 2, kSmallestRing + 1, wintun::kMaxRingCapacity * 2}) {
    auto started = made->startSession(capacity);
    ASSERT_FALSE(started.ok()) << capacity;
    EXPECT_EQ(started.error().code(), uint32_t{ERROR_INVALID_PARAMETER}) << capacity;
  }

  auto version = wintun.runningDriverVersion();
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, 0x000E0001u);
  failCall("WintunGetRunningDriverVersion", 1, ERROR_FILE_NOT_FOUND);
  version = wintun.runningDriverVersion();
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().code(), uint32_t{ERROR_FILE_NOT_FOUND});
}

TEST_F(WindowsWintunTest, ReceivesWhatTheStackRoutesInOrderAndIntact) {
  auto made = adapter();
  auto running = session(*made);
  ASSERT_TRUE(running);
  // Lengths of 1 and 61 need padding in the ring, and the largest IP packet takes about half of
  // the smallest ring. All four are queued at once, so together they have to fit.
  const std::vector<std::vector<uint8_t>> packets = {packetOf(1, 1), packetOf(1420, 2),
                                                     packetOf(wintun::kMaxIpPacketSize, 3),
                                                     packetOf(61, 4)};
  std::vector<uint8_t> buffer(wintun::kMaxIpPacketSize);
  // The ring wraps several times over.
  for (int round = 0; round < 8; ++round) {
    for (const auto& packet : packets) ASSERT_TRUE(writeIntoAdapter(packet));
    for (const auto& packet : packets) {
      auto size = running->tryReceivePacket(buffer);
      ASSERT_TRUE(size.ok()) << size.error().message();
      ASSERT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + *size), packet);
    }
    // An empty ring is no error for the call that does not wait: it succeeds with a size of 0.
    auto none = running->tryReceivePacket(buffer);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0u);
  }
}

TEST_F(WindowsWintunTest, AWaitingReceiveWakesForAPacketAndForAStop) {
  auto made = adapter();
  auto running = session(*made);
  ASSERT_TRUE(running);
  std::vector<uint8_t> buffer(wintun::kMaxIpPacketSize);
  std::stop_source stop;
  auto received = std::async(std::launch::async, [&] { return running->receivePacket(buffer, stop.get_token()); });
  // The timeout is the expected outcome: the ring is empty, so the receive must still be waiting
  // and not have returned 0.
  ASSERT_EQ(received.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(writeIntoAdapter(packetOf(100, 9)));
  Result<size_t> size = received.get();
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, 100u);

  auto stopped = std::async(std::launch::async, [&] { return running->receivePacket(buffer, stop.get_token()); });
  // May come before the other thread has entered the receive or while it waits. Both end alike,
  // because a stop callback registered after the request runs at once.
  stop.request_stop();
  size = stopped.get();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 0u);
}

TEST_F(WindowsWintunTest, APacketLongerThanTheBufferIsDroppedAndTheNextOneRead) {
  auto made = adapter();
  auto running = session(*made);
  ASSERT_TRUE(running);
  ASSERT_TRUE(writeIntoAdapter(packetOf(1500, 1)));
  ASSERT_TRUE(writeIntoAdapter(packetOf(1400, 2)));
  std::vector<uint8_t> buffer(1420);
  // An empty stop token can never be stopped, so a packet or an error is what ends this call.
  auto size = running->receivePacket(buffer, {});
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + *size), packetOf(1400, 2));
  // The dropped packet was released: the ring takes a full load again.
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(writeIntoAdapter(packetOf(1500, 3))) << i;
}

// One way to break a running session. `cause` gets the adapter's pointer as well, so that it can
// close the adapter under the session, and `code` is the error that the waiting receive must
// return.
struct RingFault {
  const char* name;
  std::function<void(WindowsWintunTest&, std::unique_ptr<WintunAdapter>&)> cause;
  uint32_t code;
};

class WintunRingFaultTest : public WindowsWintunTest,
                            public ::testing::WithParamInterface<RingFault> {};

TEST_P(WintunRingFaultTest, EndsAWaitingReceiveWithTheRingsError) {
  auto made = adapter();
  auto running = session(*made);
  ASSERT_TRUE(running);
  std::vector<uint8_t> buffer(wintun::kMaxIpPacketSize);
  auto received = std::async(std::launch::async, [&] { return running->receivePacket(buffer, {}); });
  // The fault may strike before the receive waits or during the wait. The receive meets it in both
  // cases, because it reads the ring before waiting and again after waking.
  GetParam().cause(*this, made);
  Result<size_t> size = received.get();
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().code(), GetParam().code);
  // A closed adapter ends sending too, with the same code. A corrupt receive ring leaves the send
  // ring working, so that send has no error code.
  EXPECT_EQ(running->sendPacket(packetOf(60, 1)).code(),
            GetParam().code == uint32_t{ERROR_HANDLE_EOF} ? std::optional<uint32_t>(uint32_t{ERROR_HANDLE_EOF})
                                                 : std::nullopt);
}

// The last argument names the cases in the test output. GoogleTest accepts letters, digits and
// underscores there, so a RingFault's name must have no spaces.
INSTANTIATE_TEST_SUITE_P(
    Faults, WintunRingFaultTest,
    ::testing::Values(
        RingFault{"Corrupt", [](WindowsWintunTest& t, auto&) { t.corrupt(); }, ERROR_INVALID_DATA},
        RingFault{"AdapterClosed", [](WindowsWintunTest&, auto& made) { made.reset(); },
                  ERROR_HANDLE_EOF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowsWintunTest, SendsInOrderAndDropsWhileTheRingStaysFull) {
  auto made = adapter();
  auto running = session(*made);
  ASSERT_TRUE(running);
  // 1500 bytes take 1504 of the ring: 87 fit into the smallest.
  const size_t fit = kSmallestRing / 1504;
  // Each packet has its own seed, from 0 to 86, so the reads below can tell their order.
  for (size_t i = 0; i < fit; ++i) {
    ASSERT_FALSE(running->sendPacket(packetOf(1500, static_cast<uint8_t>(i)))) << i;
  }
  // Refused sends must leave no trace: none of these packets, with the seed 0xEE, may turn up in
  // the reads below.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(running->sendPacket(packetOf(1500, 0xEE)).code(), uint32_t{ERROR_BUFFER_OVERFLOW});
  }
  // The ring is still full, yet the error differs: the backend checks the length before it asks
  // for a slot.
  EXPECT_EQ(running->sendPacket(packetOf(wintun::kMaxIpPacketSize + 1, 0)).code(),
            uint32_t{ERROR_INVALID_PARAMETER});
  for (size_t i = 0; i < fit; ++i) {
    ASSERT_EQ(readSent(), packetOf(1500, static_cast<uint8_t>(i))) << i;
  }
  // Draining the ring has made room, so the session recovers from the overflow by itself.
  ASSERT_FALSE(running->sendPacket(packetOf(40, 0x55)));
  EXPECT_EQ(readSent(), packetOf(40, 0x55));
}

TEST_F(WindowsWintunTest, TheEngineDeviceCarriesPacketsBothWays) {
  Log log([](const LogLine&) {});
  engine::WintunLibrary library(wintun, log);
  // Packets can arrive on another thread than the test's, so the list is guarded, and each arrival
  // wakes the wait below. It is declared before the device and thus outlives it.
  struct Sink : engine::TunPacketSink {
    void outgoingPacket(std::span<const uint8_t> packet) override {
      std::lock_guard lock(mutex);
      packets.emplace_back(packet.begin(), packet.end());
      changed.notify_all();
    }
    void burstEnded() override {}
    void mtuChanged(uint32_t) override {}
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> packets;
  } sink;
  auto device = engine::TunDevice::create(library, "wg0", "WireGuard", Guid{}, [] {});
  ASSERT_TRUE(device.ok()) << device.error().message();
  (*device)->attach(&sink);
  constexpr int kPackets = 300;
  for (int i = 0; i < kPackets; ++i) {
    // Incoming packets have 200 to 499 bytes and outgoing ones 100 more in the same round, so one
    // direction cannot pass for the other. Seeds repeat after 256 rounds, but the lengths still
    // differ.
    ASSERT_TRUE(writeIntoAdapter(packetOf(200 + i, static_cast<uint8_t>(i))));
    ASSERT_FALSE((*device)->write(packetOf(300 + i, static_cast<uint8_t>(i))));
    ASSERT_EQ(readSent(), packetOf(300 + i, static_cast<uint8_t>(i)));
  }
  {
    std::unique_lock lock(sink.mutex);
    // The predicate is tested before the wait as well, so packets that are already there do not
    // cost a timeout. After a timeout, the size check below reports the shortfall.
    sink.changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                          [&] { return sink.packets.size() == kPackets; });
    ASSERT_EQ(sink.packets.size(), size_t{kPackets});
    for (int i = 0; i < kPackets; ++i) {
      EXPECT_EQ(sink.packets[i], packetOf(200 + i, static_cast<uint8_t>(i)));
    }
  }
  (*device)->stopReading();
  // Destroys the device, not just the Result around it, so that the record holds the end of the
  // session and, after it, the close of the adapter.
  device->reset();
  EXPECT_NE(calls().find("WintunStartSession capacity=8388608\nWintunGetReadWaitEvent\n"
                         "WintunEndSession\nWintunCloseAdapter\n"),
            std::string::npos)
      << calls();
}

TEST_F(WindowsWintunTest, TheEngineDeviceClosesWhenItsRingBreaks) {
  Log log([](const LogLine&) {});
  engine::WintunLibrary library(wintun, log);
  std::promise<void> closed;
  // The callback must run no more than once: a second set_value would throw. The promise is
  // declared before the device, so it is still there when the callback runs.
  auto device = engine::TunDevice::create(library, "wg0", "WireGuard", Guid{},
                                          [&] { closed.set_value(); });
  ASSERT_TRUE(device.ok()) << device.error().message();
  corrupt();
  EXPECT_EQ(closed.get_future().wait_for(std::chrono::milliseconds(kWaitMs)),
            std::future_status::ready);
}

TEST_F(WindowsWintunTest, TheLibrarysMessagesFromManyThreadsBecomeWholeLogLines) {
  std::mutex mutex;
  std::vector<std::string> lines;
  Log runLog([&](const LogLine& line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line.full);
  });
  runLog.setPrefix("[wg0] ");
  engine::WintunLibrary library(wintun, runLog);
  ASSERT_TRUE(library.runningDriverVersion().ok());  // loads the library, which sets the logger
  constexpr uint32_t kThreads = 8;
  // The text holds a two-byte UTF-8 letter and a character that needs a surrogate pair in UTF-16
  // and four bytes in UTF-8. The count right below relies on all threads having delivered by the
  // time this returns.
  log(1, u"Ring caf\u00e9 ready \U0001D11E", kThreads);
  ASSERT_EQ(lines.size(), kThreads);
  // In a raw string the \x escapes reach the regex engine, which reads them as single bytes.
  // regex_match must cover the whole line, so text from two threads mixed into one line fails.
  const std::regex format(
      R"(\[wg0\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d Ring caf\xC3\xA9 ready \xF0\x9D\x84\x9E\n)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, format)) << line;
}

}  // namespace
}  // namespace hl
