// The IP Helper backend against the iphlpapi.dll double: the calls Wine lacks or stubs (writes,
// interface rows, best routes, notifications), faults, and a system that misbehaves.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/windows/command_line.h"
#include "platform/windows/windows_ip_config.h"
#include "platform/windows/windows_ip_helper.h"
#include "tests/windows_doubles/iphlpapi/double_control.h"

namespace hl {
namespace {

constexpr uint64_t kEthernet = (uint64_t{6} << 48) | (uint64_t{7} << 24);

IpAddress ip(const char* text) { return *IpAddress::parse(text, false); }

// std::latch loses wake-ups with this toolchain's libstdc++; a mutex and condition do not.
class CountDown {
 public:
  explicit CountDown(int count) : count_(count) {}
  void countDown() {
    std::lock_guard lock(mutex_);
    --count_;
    done_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int count_;
};

// The double and the exports only tests call.
struct Double {
  Double() : library(IphlpapiLibrary::load("iphlpapi_double.dll").value()) {
    module = std::make_unique<DynamicLibrary>(DynamicLibrary::load("iphlpapi_double.dll").value());
    reset = bind<IphlpDoubleResetFn>("IphlpDoubleReset");
    recordText = bind<IphlpDoubleRecordFn>("IphlpDoubleRecord");
    stateText = bind<IphlpDoubleStateFn>("IphlpDoubleState");
    fail = bind<IphlpDoubleFailFn>("IphlpDoubleFail");
    raiseRoute = bind<IphlpDoubleRaiseRouteFn>("IphlpDoubleRaiseRoute");
    raiseInterface = bind<IphlpDoubleRaiseInterfaceFn>("IphlpDoubleRaiseInterface");
    raiseAfterCancel = bind<IphlpDoubleRaiseAfterCancelFn>("IphlpDoubleRaiseAfterCancel");
    outstandingTables = bind<IphlpDoubleOutstandingTablesFn>("IphlpDoubleOutstandingTables");
    misbehave = bind<IphlpDoubleMisbehaveFn>("IphlpDoubleMisbehave");
    reset();
  }

  template <typename Fn>
  Fn bind(const char* name) {
    return reinterpret_cast<Fn>(*module->find(name));
  }

  std::string record() { return text(recordText); }
  std::string state() { return text(stateText); }
  std::string text(size_t(WINAPI* get)(char*, size_t)) {
    std::string out(get(nullptr, 0), '\0');
    get(out.data(), out.size());
    out.pop_back();
    return out;
  }

  IphlpapiLibrary library;
  std::unique_ptr<DynamicLibrary> module;
  IphlpDoubleResetFn reset;
  IphlpDoubleRecordFn recordText;
  IphlpDoubleStateFn stateText;
  IphlpDoubleFailFn fail;
  IphlpDoubleRaiseRouteFn raiseRoute;
  IphlpDoubleRaiseInterfaceFn raiseInterface;
  IphlpDoubleRaiseAfterCancelFn raiseAfterCancel;
  IphlpDoubleOutstandingTablesFn outstandingTables;
  IphlpDoubleMisbehaveFn misbehave;
};

// A process launcher that records what would be run and runs nothing.
class RecordingLauncher final : public ProcessLauncher {
 public:
  std::optional<std::string> environmentVariable(std::string_view) override { return {}; }
  std::vector<std::string> environment() override { return {"A=1"}; }
  Result<std::string> systemDirectory() override { return std::string("C:\\Win dows\\system32"); }
  Result<std::unique_ptr<ChildProcess>> start(const std::string& application,
                                              const std::string& commandLine,
                                              const std::vector<std::string>&) override {
    started.push_back(application + " | " + commandLine);
    return std::unique_ptr<ChildProcess>(std::make_unique<Child>(exitCode));
  }

  std::vector<std::string> started;
  uint32_t exitCode = 0;

 private:
  struct Child final : ChildProcess {
    explicit Child(uint32_t code) : code(code) {}
    Result<size_t> readOutput(std::span<uint8_t>) override { return size_t{0}; }
    Result<uint32_t> wait() override { return code; }
    void closeOutput() override {}
    uint32_t code;
  };
};

class IpHelperDoubleTest : public testing::Test {
 protected:
  Double double_;
  RecordingLauncher launcher_;
  WindowsIpHelper helper_{double_.library.calls()};
  WindowsIpConfig config_{double_.library.calls(), launcher_};
};

TEST_F(IpHelperDoubleTest, RoutesAndAddressesAreWrittenAndRemovedAsRecorded) {
  const std::string found = double_.state();
  const RouteRow route{kEthernet, 0, {ip("10.8.0.0"), 16}, ip("192.168.1.254"), 5};
  const UnicastAddressRow address{kEthernet, {ip("fd00::2"), 112}};
  ASSERT_FALSE(config_.createIpForwardEntry2(route));
  ASSERT_FALSE(config_.createUnicastIpAddressEntry(address));
  EXPECT_TRUE(config_.createUnicastIpAddressEntry({kEthernet, {ip("192.168.1.10"), 24}})
                  .hasCode(win::kObjectAlreadyExists));

  auto routes = config_.getIpForwardTable2(kAfInet);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[1].destination.text(), "10.8.0.0/16");
  EXPECT_EQ((*routes)[1].nextHop.text(), "192.168.1.254");
  EXPECT_EQ((*routes)[1].metric, 5u);
  EXPECT_EQ((*routes)[1].interfaceIndex, 7u);
  auto addresses = config_.getUnicastIpAddressTable(kAfInet6);
  ASSERT_TRUE(addresses);
  ASSERT_EQ(addresses->size(), 2u);
  EXPECT_EQ((*addresses)[1].address.text(), "fd00::2/112");

  ASSERT_FALSE(config_.deleteIpForwardEntry2(route));
  ASSERT_FALSE(config_.deleteUnicastIpAddressEntry(address));
  EXPECT_TRUE(config_.deleteIpForwardEntry2(route).hasCode(win::kNotFound));
  EXPECT_EQ(double_.state(), found);
  EXPECT_EQ(double_.outstandingTables(), 0);
  EXPECT_EQ(double_.record(),
            "CreateIpForwardEntry2 luid=0006000007000000 destination=10.8.0.0/16 "
            "next-hop=192.168.1.254 metric=5\n"
            "CreateUnicastIpAddressEntry luid=0006000007000000 address=fd00::2/112\n"
            "CreateUnicastIpAddressEntry luid=0006000007000000 address=192.168.1.10/24\n"
            "GetIpForwardTable2 family=ipv4\nFreeMibTable\n"
            "GetUnicastIpAddressTable family=ipv6\nFreeMibTable\n"
            "DeleteIpForwardEntry2 luid=0006000007000000 destination=10.8.0.0/16 "
            "next-hop=192.168.1.254 metric=5\n"
            "DeleteUnicastIpAddressEntry luid=0006000007000000 address=fd00::2/112\n"
            "DeleteIpForwardEntry2 luid=0006000007000000 destination=10.8.0.0/16 "
            "next-hop=192.168.1.254 metric=5\n");
}

TEST_F(IpHelperDoubleTest, InterfaceRowIsReadAndWrittenWhole) {
  auto row = config_.getIpInterfaceEntry(kAfInet6, kEthernet);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->interfaceIndex, 7u);
  EXPECT_EQ(row->nlMtu, 1500u);
  EXPECT_TRUE(row->useAutomaticMetric);
  row->nlMtu = 1420;
  row->useAutomaticMetric = false;
  row->metric = 5;
  row->dadTransmits = 0;
  row->routerDiscoveryBehavior = 0;
  ASSERT_FALSE(config_.setIpInterfaceEntry(*row));
  auto written = config_.getIpInterfaceEntry(kAfInet6, kEthernet);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->nlMtu, 1420u);
  EXPECT_FALSE(written->useAutomaticMetric);
  EXPECT_EQ(written->metric, 5u);
  // The fields the port does not carry keep their values.
  EXPECT_NE(double_.state().find("interface 0006000007000000 ipv6 mtu 1420 metric 5 "
                                 "router-discovery 0 dad 0"),
            std::string::npos);
  EXPECT_NE(double_.record().find("site-prefix=64"), std::string::npos);
  EXPECT_TRUE(config_.getIpInterfaceEntry(kAfInet, 42).error().hasCode(win::kNotFound));
}

TEST_F(IpHelperDoubleTest, BestRouteSourceAndNeighbour) {
  auto best = helper_.getBestRoute2(kEthernet, 0, std::nullopt, ip("203.0.113.9"), 0);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->route.destination.text(), "0.0.0.0/0");
  EXPECT_EQ(best->route.nextHop.text(), "192.168.1.1");
  EXPECT_EQ(best->source.text(), "192.168.1.10");
  auto index = helper_.getBestInterfaceEx(ip("2001:db8::1"));
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, 7u);
  NeighbourRow gateway{ip("192.168.1.1"), kEthernet, {}, 0};
  EXPECT_EQ(helper_.resolveIpNetEntry2(gateway, std::nullopt), 0u);
  EXPECT_EQ(gateway.physicalAddressLength, 6u);
  EXPECT_EQ(gateway.physicalAddress[5], 0x01);
  auto row = helper_.getIfEntry2(kEthernet);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->alias, u"Ethernet");
  EXPECT_TRUE(helper_.getIfEntry2(1).error().hasCode(win::kFileNotFound));
  const std::string record = double_.record();
  EXPECT_EQ(record.substr(0, record.find('\n')),
            "GetBestRoute2 luid=0006000007000000 index=0 source=none destination=203.0.113.9 "
            "options=0");
}

TEST_F(IpHelperDoubleTest, FailingNthCallGivesItsCodeAndFreesWhatWasAllocated) {
  struct Case {
    const char* function;
    std::function<Error()> call;
  };
  const RouteRow route{kEthernet, 0, {ip("10.9.0.0"), 16}, ip("0.0.0.0"), 0};
  const std::vector<Case> cases = {
      {"CreateIpForwardEntry2", [&] { return config_.createIpForwardEntry2(route); }},
      {"GetIpForwardTable2", [&] { return config_.getIpForwardTable2(kAfInet).error(); }},
      {"GetUnicastIpAddressTable", [&] { return config_.getUnicastIpAddressTable(kAfInet).error(); }},
      {"SetIpInterfaceEntry",
       [&] { return config_.setIpInterfaceEntry(*config_.getIpInterfaceEntry(kAfInet, kEthernet)); }},
      {"GetBestRoute2",
       [&] { return helper_.getBestRoute2(kEthernet, 0, std::nullopt, ip("1.1.1.1"), 0).error(); }},
      {"SetInterfaceDnsSettings",
       [&] { return config_.setInterfaceDnsSettings(kEthernet, kAfInet, "1.1.1.1", ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    double_.reset();
    double_.fail(c.function, 2, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(c.call());
    EXPECT_TRUE(c.call().hasCode(ERROR_ACCESS_DENIED));
    EXPECT_EQ(double_.outstandingTables(), 0);
  }
}

TEST_F(IpHelperDoubleTest, DnsSettingsAreOneCallWithTheFamilysFlags) {
  ASSERT_FALSE(config_.setInterfaceDnsSettings(kEthernet, kAfInet6, "fd00::53,fd00::54", "corp.example"));
  EXPECT_EQ(double_.record(),
            "SetInterfaceDnsSettings interface=7 version=1 flags=0x7 servers=fd00::53,fd00::54 "
            "search=corp.example\n");
  IphlpapiCalls older = double_.library.calls();
  older.SetInterfaceDnsSettings = nullptr;
  EXPECT_TRUE(WindowsIpConfig(older, launcher_)
                  .setInterfaceDnsSettings(kEthernet, kAfInet, "1.1.1.1", "")
                  .hasCode(win::kProcNotFound));
}

TEST_F(IpHelperDoubleTest, NetshRunsFromTheSystemFolderOncePerServer) {
  ASSERT_FALSE(config_.setDnsServersThroughNetsh(kEthernet, kAfInet, {ip("1.1.1.1"), ip("9.9.9.9")}));
  ASSERT_FALSE(config_.setDnsServersThroughNetsh(kEthernet, kAfInet6, {}));
  const std::string netsh = "C:\\Win dows\\system32\\netsh.exe";
  EXPECT_EQ(launcher_.started,
            (std::vector<std::string>{
                netsh + " | \"" + netsh + "\" interface ipv4 set dnsservers name=7 source=static "
                                          "address=1.1.1.1 register=both validate=no",
                netsh + " | \"" + netsh + "\" interface ipv4 add dnsservers name=7 "
                                          "address=9.9.9.9 index=2 validate=no",
                netsh + " | \"" + netsh + "\" interface ipv6 set dnsservers name=7 source=static "
                                          "address=none register=both validate=no"}));
  launcher_.exitCode = 1;
  EXPECT_TRUE(config_.setDnsServersThroughNetsh(kEthernet, kAfInet, {ip("1.1.1.1")}));
}

TEST_F(IpHelperDoubleTest, DomainGoesIntoTheAdaptersTcpipKey) {
  const wchar_t* path = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\"
                        L"{00000007-0000-4000-8000-000000000000}";
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, path);
  EXPECT_TRUE(config_.setInterfaceDomain(kEthernet, "corp.example").hasCode(win::kFileNotFound));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_FALSE(config_.setInterfaceDomain(kEthernet, "corp.example"));
  wchar_t value[64] = {};
  DWORD bytes = sizeof value;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, path, L"Domain", RRF_RT_REG_SZ, nullptr, value, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(value), L"corp.example");
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, path);
}

TEST_F(IpHelperDoubleTest, RouteAndInterfaceNotificationsReachTheirHandlers) {
  std::mutex mutex;
  std::vector<std::string> seen;
  auto note = [&](std::string line) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(line));
  };
  CountDown routes(2), interfaces(1);
  auto routeRegistration = helper_.notifyRouteChange2(
      kAfUnspec,
      [&](const RouteRow* row, MibNotificationType type) {
        note("route " + (row ? row->destination.text() : std::string("none")) + " " +
             std::to_string(static_cast<int>(type)));
        routes.countDown();
      },
      true);
  ASSERT_TRUE(routeRegistration);
  auto interfaceRegistration = config_.notifyIpInterfaceChange(
      kAfInet, [&](const IpInterfaceRow& row, MibNotificationType type) {
        note("interface " + std::to_string(row.nlMtu) + " " + std::to_string(static_cast<int>(type)));
        interfaces.countDown();
      });
  ASSERT_TRUE(interfaceRegistration);
  ASSERT_FALSE(config_.createIpForwardEntry2({kEthernet, 0, {ip("10.1.0.0"), 16}, ip("0.0.0.0"), 0}));
  routes.wait();
  auto row = *config_.getIpInterfaceEntry(kAfInet, kEthernet);
  row.nlMtu = 1380;
  ASSERT_FALSE(config_.setIpInterfaceEntry(row));
  interfaces.wait();
  routeRegistration->reset();
  interfaceRegistration->reset();
  EXPECT_EQ(seen, (std::vector<std::string>{"route none 3", "route 10.1.0.0/16 1",
                                            "interface 1380 0"}));
  EXPECT_NE(double_.record().find("NotifyRouteChange2 family=0 initial=yes\n"), std::string::npos);
  EXPECT_NE(double_.record().find("NotifyIpInterfaceChange family=2 initial=no\n"),
            std::string::npos);
}

TEST_F(IpHelperDoubleTest, NotificationAfterCancelReachesNothing) {
  std::atomic<int> calls{0};
  auto registration = helper_.notifyRouteChange2(
      kAfInet, [&](const RouteRow*, MibNotificationType) { ++calls; }, false);
  ASSERT_TRUE(registration);
  registration->reset();
  double_.raiseAfterCancel();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_NE(double_.record().find("CancelMibChangeNotify2"), std::string::npos);
}

TEST_F(IpHelperDoubleTest, DestroyingARegistrationWaitsForTheRunningHandler) {
  CountDown entered(1), release(1);
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyedBeforeHandlerReturned{false};
  auto registration = config_.notifyIpInterfaceChange(
      kAfUnspec, [&](const IpInterfaceRow&, MibNotificationType) {
        entered.countDown();
        release.wait();
        destroyedBeforeHandlerReturned = destroyed.load();
      });
  ASSERT_TRUE(registration);
  MIB_IPINTERFACE_ROW row{};
  row.Family = AF_INET;
  double_.raiseInterface(&row, MibParameterNotification);
  entered.wait();
  std::thread destroyer([&] {
    registration->reset();
    destroyed = true;
  });
  release.countDown();
  destroyer.join();
  EXPECT_FALSE(destroyedBeforeHandlerReturned.load());
}

TEST_F(IpHelperDoubleTest, MisbehavingTablesGiveTheStatedRowsOfKnownFamiliesOnly) {
  double_.misbehave(3, TRUE, 0, FALSE);
  auto routes = config_.getIpForwardTable2(kAfInet);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ((*routes)[0].destination.text(), "0.0.0.0/0");
  auto addresses = config_.getUnicastIpAddressTable(kAfUnspec);
  ASSERT_TRUE(addresses);
  EXPECT_EQ(addresses->size(), 2u);
  EXPECT_EQ(double_.outstandingTables(), 0);
}

TEST_F(IpHelperDoubleTest, AdapterListThatGrowsAgainOrPointsOutsideIsNotRead) {
  std::vector<AdapterAddresses> adapters;
  uint32_t size = 0;
  ASSERT_EQ(helper_.getAdaptersAddresses(kAfUnspec, 0, adapters, size), win::kBufferOverflow);
  ASSERT_EQ(helper_.getAdaptersAddresses(kAfUnspec, 0, adapters, size), win::kSuccess);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].friendlyName, u"Ethernet");
  EXPECT_EQ(adapters[0].ifIndex, 7u);
  ASSERT_EQ(adapters[0].unicastAddresses.size(), 2u);
  EXPECT_EQ(adapters[0].unicastAddresses[1].text(), "2001:db8:1::10/64");

  double_.misbehave(0, FALSE, 64, FALSE);
  size = 0;
  adapters.clear();
  ASSERT_EQ(helper_.getAdaptersAddresses(kAfUnspec, 0, adapters, size), win::kBufferOverflow);
  const uint32_t first = size;
  EXPECT_EQ(helper_.getAdaptersAddresses(kAfUnspec, 0, adapters, size), win::kBufferOverflow);
  EXPECT_GT(size, first);
  EXPECT_TRUE(adapters.empty());

  double_.misbehave(0, FALSE, 0, TRUE);
  size = 4096;
  EXPECT_EQ(helper_.getAdaptersAddresses(kAfInet, 0, adapters, size), win::kInvalidData);
  EXPECT_TRUE(adapters.empty());
}

TEST(CommandLineTest, ArgumentsComeBackAsTheChildParsesThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& [argument, quoted] : cases) EXPECT_EQ(quoteArgument(argument), quoted) << argument;
}

}  // namespace
}  // namespace hl
