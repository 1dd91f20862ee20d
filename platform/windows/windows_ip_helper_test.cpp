// The IP Helper backend's reads on the system's own iphlpapi.dll: under Wine, Wine's view of this
// host. The script that starts the suite passes what Linux reports of the host's IPv4 addresses
// ("address/bits" words) in HL_HOST_IPV4_ADDRESSES.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "platform/windows/iphlpapi_calls.h"
#include "platform/windows/windows_ip_config.h"
#include "platform/windows/windows_ip_helper.h"
#include "platform/windows/windows_processes.h"

namespace hl {
namespace {

class SystemIpHelperTest : public testing::Test {
 protected:
  void SetUp() override {
    library_ = std::make_unique<IphlpapiLibrary>(IphlpapiLibrary::system());
    ASSERT_NE(library_->calls().GetAdaptersAddresses, nullptr);
    helper_ = std::make_unique<WindowsIpHelper>(library_->calls());
    config_ = std::make_unique<WindowsIpConfig>(library_->calls(), processes_);
  }

  std::vector<AdapterAddresses> adapters(uint16_t family) {
    std::vector<AdapterAddresses> list;
    uint32_t size = 0;
    uint32_t code = helper_->getAdaptersAddresses(family, 0, list, size);
    if (code == win::kBufferOverflow) code = helper_->getAdaptersAddresses(family, 0, list, size);
    EXPECT_EQ(code, win::kSuccess);
    return list;
  }

  WindowsProcesses processes_;
  std::unique_ptr<IphlpapiLibrary> library_;
  std::unique_ptr<WindowsIpHelper> helper_;
  std::unique_ptr<WindowsIpConfig> config_;
};

std::set<std::string> linuxAddresses() {
  std::set<std::string> out;
  const char* text = std::getenv("HL_HOST_IPV4_ADDRESSES");
  std::istringstream words(text ? text : "");
  for (std::string word; words >> word;) out.insert(word);
  return out;
}

TEST_F(SystemIpHelperTest, AdaptersAgreeWithInterfaceRowsAndLinux) {
  const std::set<std::string> expected = linuxAddresses();
  ASSERT_FALSE(expected.empty()) << "HL_HOST_IPV4_ADDRESSES is not set";
  const auto list = adapters(kAfInet);
  std::set<std::string> seen;
  bool loopback = false;
  for (const AdapterAddresses& adapter : list) {
    SCOPED_TRACE(adapter.adapterName);
    EXPECT_NE(adapter.luid, 0u);
    loopback = loopback || adapter.ifType == if_type::kSoftwareLoopback;
    for (const IpPrefix& address : adapter.unicastAddresses) seen.insert(address.text());
    auto row = helper_->getIfEntry2(adapter.luid);
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->interfaceLuid, adapter.luid);
    EXPECT_EQ(row->interfaceIndex, adapter.ifIndex);
    EXPECT_EQ(row->alias, adapter.friendlyName);
  }
  EXPECT_TRUE(loopback);
  EXPECT_EQ(seen, expected);
}

TEST_F(SystemIpHelperTest, AddressAndRouteTablesNameTheAdaptersTheListHas) {
  std::map<uint64_t, uint32_t> indexes;
  std::set<std::string> listed;
  for (const AdapterAddresses& adapter : adapters(kAfInet)) {
    indexes[adapter.luid] = adapter.ifIndex;
    for (const IpPrefix& address : adapter.unicastAddresses) listed.insert(address.text());
  }
  auto addresses = config_->getUnicastIpAddressTable(kAfInet);
  ASSERT_TRUE(addresses) << addresses.error().message();
  std::set<std::string> tabled;
  for (const UnicastAddressRow& row : *addresses) {
    EXPECT_TRUE(indexes.contains(row.interfaceLuid)) << row.address.text();
    tabled.insert(row.address.text());
  }
  EXPECT_EQ(tabled, listed);

  auto routes = config_->getIpForwardTable2(kAfInet);
  ASSERT_TRUE(routes) << routes.error().message();
  ASSERT_FALSE(routes->empty());
  std::set<uint64_t> routed;
  for (const RouteRow& route : *routes) {
    SCOPED_TRACE(route.destination.text());
    ASSERT_TRUE(indexes.contains(route.interfaceLuid));
    EXPECT_EQ(route.interfaceIndex, indexes[route.interfaceLuid]);
    EXPECT_TRUE(route.destination.address.isV4());
    routed.insert(route.interfaceLuid);
  }
  // The host's own interface, the one holding a Linux address other than loopback, has routes.
  for (const AdapterAddresses& adapter : adapters(kAfInet)) {
    if (adapter.ifType == if_type::kSoftwareLoopback || adapter.unicastAddresses.empty()) continue;
    EXPECT_TRUE(routed.contains(adapter.luid)) << adapter.adapterName;
  }
}

TEST_F(SystemIpHelperTest, MissingCallsFailWithProcNotFound) {
  // Whatever this system lacks fails its call rather than the program's start; a call the
  // system has answers with something else.
  for (auto [present, error] : {
           std::pair{library_->calls().GetIpInterfaceEntry != nullptr,
                     config_->getIpInterfaceEntry(kAfInet, 1).error()},
           std::pair{library_->calls().SetInterfaceDnsSettings != nullptr,
                     config_->setInterfaceDnsSettings(1, kAfInet, "", "")},
       }) {
    EXPECT_EQ(error.hasCode(win::kProcNotFound), !present) << error.message();
  }
}

}  // namespace
}  // namespace hl
