// The packet filter kit's backend against the ndisapi.dll double beside this suite: the driver
// open, its adapter list, the static filter table byte for byte, packets read and sent through
// the filter's own buffers, answers the backend must refuse, and the addon's two-slot filter on
// top of it all.
#include "platform/windows/windows_ndisapi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "app/wardhook/dual_packet_filter.h"
#include "platform/windows/ndis_filter_table.h"
#include "tests/windows_doubles/double_exports.h"
#include "tests/windows_doubles/ndisapi/ndisapi_double_api.h"

namespace hl {
namespace {

using bytes = std::vector<uint8_t>;
namespace nd = ndisapi_double;

class NdisApiTest : public ::testing::Test {
 protected:
  void SetUp() override { exports.get<nd::ResetFn>("NdisDoubleReset")(); }
  void TearDown() override {
    EXPECT_EQ(exports.get<nd::OpenObjectsFn>("NdisDoubleOpenObjects")(), 0);
  }

  std::unique_ptr<NdisDriver> open() {
    auto driver = ndis.openDriver();
    EXPECT_TRUE(driver) << driver.error().message();
    return driver ? std::move(*driver) : nullptr;
  }
  uint64_t handle(int index) {
    return exports.get<nd::AdapterHandleFn>("NdisDoubleAdapterHandle")(index);
  }
  std::string text(const char* name) {
    auto read = exports.get<nd::TableFn>(name);
    std::string out(read(nullptr, 0), '\0');
    read(out.data(), static_cast<uint32_t>(out.size()));
    out.pop_back();
    return out;
  }
  void inject(int index, bool outgoing, const bytes& frame) {
    exports.get<nd::InjectFn>("NdisDoubleInject")(index, outgoing, frame.data(),
                                                  static_cast<uint32_t>(frame.size()));
  }
  // Every frame that reached `end` of the adapter, oldest first.
  std::vector<bytes> taken(int index, nd::End end) {
    std::vector<bytes> frames;
    bytes buffer(2048);
    while (uint32_t n = exports.get<nd::TakeFn>("NdisDoubleTake")(index, end, buffer.data(),
                                                                  buffer.size())) {
      frames.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return frames;
  }

  driver_double::DoubleExports exports{"ndisapi.dll"};
  WindowsNdisApi ndis;
};

// An Ethernet frame of EtherType `type` carrying an IPv4 header of `protocol` to `destination`.
bytes ipv4Frame(uint8_t protocol, std::array<uint8_t, 4> destination, size_t size = 54) {
  bytes f(size);
  f[12] = 0x08;
  f[14] = 0x45;
  f[23] = protocol;
  f[26] = 192, f[27] = 168, f[28] = 1, f[29] = 10;
  std::copy(destination.begin(), destination.end(), f.begin() + 30);
  return f;
}

bytes arpFrame() {
  bytes f(42);
  f[12] = 0x08, f[13] = 0x06;
  return f;
}

StaticFilter rule(std::optional<uint64_t> adapter, FilterDirection direction, FilterAction action) {
  StaticFilter r;
  r.adapter = adapter;
  r.direction = direction;
  r.action = action;
  return r;
}

TEST_F(NdisApiTest, TheDriverOpensOnlyWhenLoadedWithTheWideNameAfterTheNarrowOne) {
  exports.get<nd::SetLoadedFn>("NdisDoubleSetLoaded")(0);
  auto refused = ndis.openDriver();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 2u) << refused.error().message();
  exports.get<nd::SetLoadedFn>("NdisDoubleSetLoaded")(1);
  auto driver = open();
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->version(), 0x06013000u);
  EXPECT_EQ(text("NdisDoubleRecord"),
            "OpenFilterDriver other\nOpenFilterDriver NDISRD\nOpenFilterDriver other\n"
            "OpenFilterDriver NDISRD\n");
}

TEST_F(NdisApiTest, TheAdapterListNamesHandlesAndAddresses) {
  auto driver = open();
  auto adapters = driver->tcpipBoundAdapters();
  ASSERT_TRUE(adapters) << adapters.error().message();
  ASSERT_EQ(adapters->size(), 2u);
  EXPECT_EQ((*adapters)[1].handle, handle(1));
  EXPECT_EQ((*adapters)[0].internalName, "\\DEVICE\\{D0C0FFEE-0000-4000-8000-000000000000}");
  EXPECT_EQ((*adapters)[1].currentAddress, (MacAddress{0x02, 0x00, 0x5E, 0x00, 0x53, 0x11}));
  EXPECT_EQ(driver->friendlyName((*adapters)[1].internalName), "Ethernet 1");
  EXPECT_EQ(driver->friendlyName("\\DEVICE\\{unknown}"), "");
  EXPECT_FALSE(driver->isNdiswanIp((*adapters)[0].internalName));
  auto none = driver->rasLinks(handle(0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(NdisApiTest, RasLinksAreReadUpToTheirMaximum) {
  auto driver = open();
  auto setLinks = exports.get<nd::SetRasLinksFn>("NdisDoubleSetRasLinks");
  setLinks(256);
  auto links = driver->rasLinks(handle(0));
  ASSERT_TRUE(links) << links.error().message();
  ASSERT_EQ(links->size(), 256u);
  const RasLink& last = links->back();
  EXPECT_EQ(last.remoteAddress, (MacAddress{2, 0, 0, 0, 0, 255}));
  EXPECT_EQ(last.localAddress, (MacAddress{2, 0, 0, 0, 1, 255}));
  ASSERT_EQ(last.protocolBuffer.size(), kRasLinkBufferLength);
  EXPECT_EQ((bytes(last.protocolBuffer.begin() + 584, last.protocolBuffer.begin() + 588)),
            (bytes{10, 0, 0, 255}));
  setLinks(257);
  auto counted = driver->rasLinks(handle(0));
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().code(), win::kInvalidData);
}

TEST_F(NdisApiTest, AnswersBeyondTheirBuffersAreRefused) {
  auto driver = open();
  auto misbehave = exports.get<nd::MisbehaveFn>("NdisDoubleMisbehave");
  misbehave(0, 1, 0);
  auto counted = driver->tcpipBoundAdapters();
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().code(), win::kInvalidData);
  misbehave(0, 0, 1);
  auto unterminated = driver->tcpipBoundAdapters();
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error().code(), win::kInvalidData);

  misbehave(1, 0, 0);
  ASSERT_TRUE(driver->setAdapterMode(handle(0), kModeSentTunnel));
  inject(0, true, ipv4Frame(6, {93, 184, 216, 34}));
  std::vector<IntermediateBuffer> packets(4);
  std::vector<IntermediateBuffer*> into;
  for (auto& p : packets) into.push_back(&p);
  EXPECT_EQ(driver->readPackets(handle(0), into), 0u);  // five claimed for four buffers
}

// The table as the kit's offsets lay it out, written here by byte.
struct TableBytes {
  explicit TableBytes(uint32_t entries) : b(8 + 184 * entries) { put32(0, entries); }
  void put32(size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
  void put64(size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
  void put16(size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
  size_t entry(int i) const { return 8 + 184 * i; }
  bytes b;
};

TEST_F(NdisApiTest, TheStaticFilterTableIsTheKitsLayoutByteForByte) {
  StaticFilter tcpOut = rule(0x1122334455667788, FilterDirection::kOut, FilterAction::kRedirect);
  tcpOut.family = IpFamily::kV4;
  tcpOut.protocol = 6;
  StaticFilter localIn = rule(7, FilterDirection::kIn, FilterAction::kPass);
  localIn.family = IpFamily::kV6;
  localIn.source =
      IpSubnet{*IpAddress::parseV6("fe80::", false), *IpAddress::parseV6("ffc0::", false)};
  StaticFilter lanOut = rule(7, FilterDirection::kOut, FilterAction::kPass);
  lanOut.family = IpFamily::kV4;
  lanOut.destination = IpSubnet{*IpAddress::parseV4("10.0.0.0"), *IpAddress::parseV4("255.0.0.0")};
  StaticFilter dropV4 = rule(7, FilterDirection::kOut, FilterAction::kDrop);
  dropV4.etherType = 0x0800;
  const StaticFilter passAll = rule(std::nullopt, FilterDirection::kBoth, FilterAction::kPass);
  const std::vector<StaticFilter> rules = {tcpOut, localIn, lanOut, dropV4, passAll};

  TableBytes want(6);  // the EtherType rule twice, its bytes swapped the second time
  auto common = [&](int i, uint64_t adapter, uint32_t direction, uint32_t action, uint32_t valid) {
    want.put64(want.entry(i) + 0, adapter);
    want.put32(want.entry(i) + 8, direction);
    want.put32(want.entry(i) + 12, action);
    want.put32(want.entry(i) + 16, valid);
  };
  common(0, 0x1122334455667788, 1, 3, 2);
  want.put32(want.entry(0) + 80, 1);  // IPv4
  want.put32(want.entry(0) + 84, 4);  // protocol
  want.b[want.entry(0) + 112] = 6;
  common(1, 7, 2, 1, 2);
  want.put32(want.entry(1) + 80, 2);  // IPv6
  want.put32(want.entry(1) + 84, 1);  // source
  want.put32(want.entry(1) + 88, 1);  // subnet
  want.b[want.entry(1) + 92] = 0xfe, want.b[want.entry(1) + 93] = 0x80;
  want.b[want.entry(1) + 108] = 0xff, want.b[want.entry(1) + 109] = 0xc0;
  common(2, 7, 1, 1, 2);
  want.put32(want.entry(2) + 80, 1);
  want.put32(want.entry(2) + 84, 2);   // destination
  want.put32(want.entry(2) + 100, 1);  // subnet
  want.b[want.entry(2) + 104] = 10;
  want.b[want.entry(2) + 108] = 255;
  for (int i : {3, 4}) {
    common(i, 7, 1, 2, 1);
    want.put32(want.entry(i) + 56, 1);  // 802.3
    want.put32(want.entry(i) + 60, 4);  // protocol
  }
  want.put16(want.entry(3) + 76, 0x0800);
  want.put16(want.entry(4) + 76, 0x0008);
  common(5, 0, 3, 1, 0);

  const auto table = ndis::filterTable(rules);
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, want.b);

  // The driver's side reads the same table back from the same offsets.
  auto driver = open();
  ASSERT_TRUE(driver->setPacketFilterTable(rules));
  EXPECT_EQ(text("NdisDoubleTable"),
            "adapter 1122334455667788 dir 1 action 3 ipv4 proto 6\n"
            "adapter 7 dir 2 action 1 ipv6 src fe800000000000000000000000000000/"
            "ffc00000000000000000000000000000\n"
            "adapter 7 dir 1 action 1 ipv4 dst 0a000000/ff000000\n"
            "adapter 7 dir 1 action 2 ethertype 0800\n"
            "adapter 7 dir 1 action 2 ethertype 0008\n"
            "adapter 0 dir 3 action 1\n");

  StaticFilter familyless = rule(7, FilterDirection::kOut, FilterAction::kPass);
  familyless.protocol = 17;
  EXPECT_FALSE(ndis::filterTable(std::vector{familyless}));
  EXPECT_FALSE(driver->setPacketFilterTable(std::vector{familyless}));
}

TEST_F(NdisApiTest, DivertedPacketsAreReadIntoAndSentFromTheCallersBuffers) {
  auto driver = open();
  StaticFilter tcpOut = rule(handle(0), FilterDirection::kOut, FilterAction::kRedirect);
  tcpOut.family = IpFamily::kV4;
  tcpOut.protocol = 6;
  StaticFilter dropV4 = rule(handle(0), FilterDirection::kOut, FilterAction::kDrop);
  dropV4.etherType = 0x0800;
  const StaticFilter passAll = rule(std::nullopt, FilterDirection::kBoth, FilterAction::kPass);
  ASSERT_TRUE(driver->setPacketFilterTable(std::vector{tcpOut, dropV4, passAll}));
  ASSERT_TRUE(driver->setAdapterMode(handle(0), kModeSentTunnel | kModeRecvTunnel));
  EXPECT_EQ(exports.get<nd::ModeFn>("NdisDoubleMode")(0), 3u);

  const bytes tcp = ipv4Frame(6, {93, 184, 216, 34});
  inject(0, true, tcp);
  inject(0, true, ipv4Frame(17, {93, 184, 216, 34}));  // dropped by the table
  inject(0, true, arpFrame());                         // passed by the table's end
  std::stop_source never;
  ASSERT_TRUE(driver->waitPackets(handle(0), never.get_token()));
  std::vector<IntermediateBuffer> packets(2);
  std::vector<IntermediateBuffer*> into = {&packets[0], &packets[1]};
  ASSERT_EQ(driver->readPackets(handle(0), into), 1u);
  EXPECT_EQ(packets[0].deviceFlags, kPacketOnSend);
  EXPECT_EQ(packets[0].length, tcp.size());
  EXPECT_EQ(packets[0].adapter, handle(0));
  EXPECT_TRUE(std::equal(tcp.begin(), tcp.end(), packets[0].buffer.begin()));
  const std::vector<const IntermediateBuffer*> out = {&packets[0]};
  driver->sendPacketsToAdapter(handle(0), out);
  driver->sendPacketsToMstcp(handle(1), out);
  EXPECT_EQ(taken(0, nd::kNetwork), (std::vector<bytes>{arpFrame(), tcp}));
  EXPECT_EQ(taken(0, nd::kDropped).size(), 1u);
  EXPECT_EQ(taken(1, nd::kStack), std::vector<bytes>{tcp});
  EXPECT_TRUE(driver->setAdapterMode(handle(0), 0));
}

TEST_F(NdisApiTest, RequestsAreTheKitsLayoutByteForByte) {
  auto driver = open();
  auto last = [&](const char* call) {
    auto read = exports.get<nd::LastRequestFn>("NdisDoubleLastRequest");
    bytes out(read(call, nullptr, 0));
    read(call, out.data(), static_cast<uint32_t>(out.size()));
    return out;
  };
  auto put = [](bytes& b, size_t at, auto value) { std::memcpy(&b[at], &value, sizeof value); };
  ASSERT_TRUE(driver->setAdapterMode(handle(1), kModeSentTunnel | kModeRecvTunnel));
  bytes mode(12);  // ADAPTER_MODE: the adapter's handle, then the flags
  put(mode, 0, handle(1));
  put(mode, 8, uint32_t{3});
  EXPECT_EQ(last("SetAdapterMode"), mode);

  std::vector<IntermediateBuffer> packets(3);
  const std::vector<const IntermediateBuffer*> out = {&packets[2], &packets[0]};
  driver->sendPacketsToMstcp(handle(1), out);
  bytes send(16 + 2 * 8);  // ETH_M_REQUEST: handle, count, count done, then the pointers
  put(send, 0, handle(1));
  put(send, 8, uint32_t{2});
  put(send, 16, &packets[2]);
  put(send, 24, &packets[0]);
  EXPECT_EQ(last("SendPacketsToMstcp"), send);

  std::vector<IntermediateBuffer*> into = {&packets[1], &packets[2], &packets[0]};
  EXPECT_EQ(driver->readPackets(handle(1), into), 0u);
  bytes read(16 + 3 * 8);
  put(read, 0, handle(1));
  put(read, 8, uint32_t{3});
  put(read, 16, &packets[1]);
  put(read, 24, &packets[2]);
  put(read, 32, &packets[0]);
  EXPECT_EQ(last("ReadPackets"), read);
  EXPECT_TRUE(driver->setAdapterMode(handle(1), 0));
}

TEST_F(NdisApiTest, WaitsEndOnStopAndOnAnAdapterThatLeaves) {
  auto driver = open();
  ASSERT_TRUE(driver->setAdapterMode(handle(1), kModeRecvTunnel));
  std::stop_source packetsStop;
  std::stop_source listStop;
  bool packetsWoke = true;
  bool listChanged = false;
  std::thread packetsWaiter(
      [&] { packetsWoke = driver->waitPackets(handle(1), packetsStop.get_token()); });
  std::thread listWaiter(
      [&] { listChanged = driver->waitAdapterListChange(listStop.get_token()); });
  packetsStop.request_stop();
  packetsWaiter.join();
  EXPECT_FALSE(packetsWoke);
  exports.get<nd::RemoveAdapterFn>("NdisDoubleRemoveAdapter")(1);
  listWaiter.join();
  EXPECT_TRUE(listChanged);
  std::vector<IntermediateBuffer> packets(1);
  std::vector<IntermediateBuffer*> into = {&packets[0]};
  EXPECT_EQ(driver->readPackets(handle(1), into), 0u);
  auto adapters = driver->tcpipBoundAdapters();
  ASSERT_TRUE(adapters);
  EXPECT_EQ(adapters->size(), 1u);
}

TEST_F(NdisApiTest, AnAdapterWhoseEventCannotBeSetIsNotDiverted) {
  auto driver = open();
  exports.get<nd::FailCallFn>("NdisDoubleFailCall")("SetPacketEvent", 1, 5);
  EXPECT_FALSE(driver->setAdapterMode(handle(0), kModeSentTunnel));
  EXPECT_EQ(exports.get<nd::ModeFn>("NdisDoubleMode")(0), 0u);
}

// The addon's two-slot filter on the backend: the slot's callbacks judge what the table diverts,
// and the verdicts reach the wire, the stack or nowhere.
TEST_F(NdisApiTest, TheTwoSlotFilterJudgesDivertedPacketsAndRestoresTheMode) {
  wardhook::addon_log log([](std::string_view) {});
  {
    wardhook::slot_callbacks callbacks;
    callbacks[2] = [](uint64_t, IntermediateBuffer& packet) {
      return packet.buffer[30] == 10 ? wardhook::packet_action::pass
                                     : wardhook::packet_action::drop;
    };
    wardhook::dual_packet_filter filter(ndis, log, callbacks);
    auto table = open();
    StaticFilter tcpOut = rule(handle(1), FilterDirection::kOut, FilterAction::kRedirect);
    tcpOut.family = IpFamily::kV4;
    tcpOut.protocol = 6;
    ASSERT_TRUE(table->setPacketFilterTable(
        std::vector{tcpOut, rule(std::nullopt, FilterDirection::kBoth, FilterAction::kPass)}));
    ASSERT_TRUE(filter.start_filter(handle(1), 1));
    const bytes lan = ipv4Frame(6, {10, 1, 2, 3});
    inject(1, true, ipv4Frame(6, {93, 184, 216, 34}));
    inject(1, true, lan);
    inject(1, true, ipv4Frame(17, {93, 184, 216, 34}));  // not diverted
    std::vector<bytes> sent;
    for (int i = 0; i < 200 && sent.size() < 2; ++i) {
      for (bytes& f : taken(1, nd::kNetwork)) sent.push_back(std::move(f));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][23], 17);  // straight through the table
    EXPECT_EQ(sent[1], lan);
    EXPECT_EQ(exports.get<nd::QueuedFn>("NdisDoubleQueued")(1), 0u);
    filter.stop_filter(1);
    EXPECT_EQ(exports.get<nd::ModeFn>("NdisDoubleMode")(1), 0u);
  }
}

// An adapter that leaves the driver's list while its slot reads: the watcher ends the slot.
TEST_F(NdisApiTest, ASlotWhoseAdapterLeavesIsStoppedByTheWatcher) {
  std::string logged;
  std::mutex loggedMutex;
  wardhook::addon_log log([&](std::string_view text) {
    std::lock_guard lock(loggedMutex);
    logged += text;
  });
  wardhook::dual_packet_filter filter(ndis, log, {});
  ASSERT_TRUE(filter.start_filter(handle(1), 0));
  exports.get<nd::RemoveAdapterFn>("NdisDoubleRemoveAdapter")(1);
  bool stopped = false;
  for (int i = 0; i < 300 && !stopped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(loggedMutex);
    stopped = logged.find("Stopping filter!") != std::string::npos;
  }
  std::lock_guard lock(loggedMutex);
  EXPECT_EQ(logged, "[dual_packet_filter] : Ethernet 1 : removed. Stopping filter!\n");
}

// The double signals the packet event only when the queue stops being empty: a reader that comes
// back to wait with packets still queued (more than one batch) must not sleep over them.
TEST_F(NdisApiTest, MoreThanABatchQueuedIsReadToTheEnd) {
  wardhook::addon_log log([](std::string_view) {});
  wardhook::slot_callbacks callbacks;
  callbacks[2] = [](uint64_t, IntermediateBuffer&) { return wardhook::packet_action::pass; };
  wardhook::dual_packet_filter filter(ndis, log, callbacks);
  auto table = open();
  StaticFilter tcpOut = rule(handle(0), FilterDirection::kOut, FilterAction::kRedirect);
  tcpOut.family = IpFamily::kV4;
  tcpOut.protocol = 6;
  ASSERT_TRUE(table->setPacketFilterTable(std::vector{tcpOut}));
  // Queued before the slot starts, so that the first wait finds far more than one batch.
  ASSERT_TRUE(table->setAdapterMode(handle(0), kModeSentTunnel));
  const size_t queued = 3 * wardhook::dual_packet_filter::kBatch;
  for (size_t i = 0; i < queued; ++i) inject(0, true, ipv4Frame(6, {93, 184, 216, 34}));
  ASSERT_TRUE(filter.start_filter(handle(0), 1));
  size_t sent = 0;
  for (int i = 0; i < 300 && sent < queued; ++i) {
    sent += taken(0, nd::kNetwork).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sent, queued);
  filter.stop_filter(1);
}

}  // namespace
}  // namespace hl
