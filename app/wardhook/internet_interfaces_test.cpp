/*
 * Runs the detector against a simulated network and packet driver and checks the chosen slots, the
 * exact report text and the failure messages. The parameterised suites start from the default
 * machine, let a case's shape function alter it, and then detect once. Cases with no expected
 * failure compare the records with the simulated adapters; the others compare the exception's
 * text.
 */
#include "app/wardhook/internet_interfaces.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "app/wardhook/sim_fixture.h"

namespace hl::wardhook {
namespace {

// The members are public because the shape functions of the case tables work on the fixture from
// outside.
class detection_test : public sim_test {
 public:
  internet_interfaces detect() { return detector.update_internet_interfaces(); }

  // The failure text of a detection that must fail.
  std::string failure() {
    // Only runtime_error is turned into text; another exception type would escape and fail the
    // test. A detection that succeeds yields "no failure", which matches no expected message.
    try {
      detect();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no failure";
  }

  SimAdapter add_ethernet(const char16_t* alias, uint32_t metric, const char* address) {
    SimAdapter a;
    a.alias = alias;
    a.description = u"USB Ethernet";
    a.ipv4Metric = metric;
    a.mac = {0x02, 0, 0, 0, 0, 0x42};
    // The returned copy replaces the local one because the address and route below need the luid
    // it carries.
    a = network.addAdapter(a);
    network.addAddress(a.luid, {*IpAddress::parseV4(address), 24});
    network.addRoute({a.luid, 0, {*IpAddress::parseV4("0.0.0.0"), 0},
                      *IpAddress::parseV4("192.168.7.1"), 0});
    return a;
  }

  // One detector serves a whole test, so its memory of the last report carries over from one
  // detect call to the next.
  interface_detector detector{network, ndis, logs.log};
};

TEST_F(detection_test, DefaultMachineReportIsWrittenOnceThenNoChanges) {
  const internet_interfaces first = detect();
  // The full text pins the order of the sections: choice, addresses, driver list, handles. "Select
  // 0 1" shows the Ethernet adapter taking both slots, and "25 | 25+0" is the cost followed by
  // interface and route metric. The closing blank line is added by emit, not by detect.
  EXPECT_EQ(logs.take_text(),
            "update_internet_interfaces\n"
            "  BestInterface 1\n"
            "\n"
            "  1 | {00000001-0000-4000-8000-000000000000}\n"
            "     Ethernet | Intel(R) Ethernet Connection | 00155D010203 | IfType 6 | OperStatus 1\n"
            "     BestRoute 192.168.1.10 | 2001:db8:1::10 | 00155DFE0001 | Select 0 1 | Metric 25 | 25+0\n"
            "\n"
            "  Default interface {00000001-0000-4000-8000-000000000000} | 192.168.1.10 | "
            "2001:db8:1::10 | Gateway 00155DFE0001\n"
            "  Default non-VPN interface {00000001-0000-4000-8000-000000000000} | 192.168.1.10 | "
            "2001:db8:1::10 | Gateway 00155DFE0001\n"
            "\n"
            "  NDIS:\n"
            "    driver  2.3.4 | 50601984\n"
            "  0 | FFFFA00000001000 | \\DEVICE\\{00000001-0000-4000-8000-000000000000} | Ethernet | "
            "00155D010203\n"
            "\n"
            "  Default interface FFFFA00000001000 | 00155D010203 | Gateway 00155DFE0001\n"
            "  Default non-VPN interface FFFFA00000001000 | 00155D010203 | Gateway 00155DFE0001\n"
            "\n");
  EXPECT_EQ(first[0].adapter_handle, ethernet_handle());
  EXPECT_EQ(first[1].adapter_handle, ethernet_handle());
  EXPECT_EQ(format_hw_address(first[0].hw_address), "00155D010203");
  EXPECT_EQ(ndis.openHandles(), 0);  // the detection closes what it opened

  // Nothing on the machine changed, so the second report is identical and is replaced by the short
  // notice.
  detect();
  EXPECT_EQ(logs.take(), (std::vector<std::string>{"update_internet_interfaces",
                                                   "no interfaces changes"}));
}

struct slot_case {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*shape)(detection_test&);
  int slot0;  // position of the expected adapter: 1 Ethernet, 2 and 3 the added ones
  int slot1;
};

class slot_choice : public detection_test, public ::testing::WithParamInterface<slot_case> {};

TEST_P(slot_choice, PicksTheExpectedAdapters) {
  GetParam().shape(*this);
  const internet_interfaces got = detect();
  // This local keeps the adapters alive for the two references taken from it below.
  const auto adapters = network.adapters();
  // Positions in the table count from 1, in the order in which adapters were added.
  const SimAdapter& slot0 = adapters[GetParam().slot0 - 1];
  const SimAdapter& slot1 = adapters[GetParam().slot1 - 1];
  EXPECT_EQ(got[0].adapter_name, slot0.name);
  EXPECT_EQ(got[1].adapter_name, slot1.name);
  EXPECT_EQ(got[0].adapter_handle, ndis.handleOf(slot0.luid));
  EXPECT_EQ(got[1].adapter_handle, ndis.handleOf(slot1.luid));
  EXPECT_EQ(got[0].if_type, slot0.type);
}

// The added adapters have cost 10 or 25 against the Ethernet adapter's 25. A cost of 10 wins both
// slots, while an equal 25 loses to the adapter listed first. Tunnel and proprietary virtual types
// can be the best interface but are barred from slot 1, which stays with Ethernet.
INSTANTIATE_TEST_SUITE_P(
    detection, slot_choice,
    ::testing::Values(
        slot_case{"NoVpn", [](detection_test&) {}, 1, 1},
        slot_case{"TunnelAdapter", [](detection_test& t) { t.add_vpn(if_type::kTunnel); }, 2, 1},
        slot_case{"ProprietaryVirtualAdapter",
                  [](detection_test& t) { t.add_vpn(if_type::kPropVirtual); }, 2, 1},
        slot_case{"CheaperPhysicalAdapter",
                  [](detection_test& t) { t.add_ethernet(u"USB", 10, "192.168.7.2"); }, 2, 2},
        slot_case{"EqualCostFirstListedWins",
                  [](detection_test& t) { t.add_ethernet(u"USB", 25, "192.168.7.2"); }, 1, 1},
        slot_case{"CheaperAdapterThatIsDown",
                  [](detection_test& t) {
                    // The adapter gets its address and route first and is then switched down, so
                    // its status is what keeps it out and not a missing route.
                    t.network.setOperStatus(t.add_ethernet(u"USB", 10, "192.168.7.2").luid,
                                            OperStatus::kDown);
                  },
                  1, 1},
        slot_case{"VpnWithCheaperPhysicalAdapterBehindIt",
                  [](detection_test& t) {
                    // The order of these calls gives the positions: the VPN is 2 and the USB
                    // adapter 3. The VPN holds slot 0, and behind it 10 beats 25 for slot 1.
                    t.add_vpn();
                    t.add_ethernet(u"USB", 10, "192.168.7.2");
                  },
                  2, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(detection_test, TunnelSlotCarriesTheTunnelAddresses) {
  add_vpn();
  const internet_interfaces got = detect();
  EXPECT_EQ(format_address(got[0].address), "10.8.0.2");
  EXPECT_EQ(format_address(got[0].address6), "fd00::2");
  EXPECT_EQ(format_address(got[1].address), "192.168.1.10");
  EXPECT_EQ(format_hw_address(got[1].gateway_hw_address), "00155DFE0001");
  // No gateway hardware address is found for the tunnel; the zeros show that this does not fail
  // the detection.
  EXPECT_EQ(format_hw_address(got[0].gateway_hw_address), "000000000000");
}

TEST_F(detection_test, AdapterWithoutIpv6RouteHasNoIpv6Address) {
  // Only the IPv6 default route goes away, so the choice of slots, which rests on IPv4, is
  // unaffected.
  network.removeRoute(ethernet_luid(), {*IpAddress::parseV6("::", false), 0});
  const internet_interfaces got = detect();
  // Family 0 is what marks the address as absent; its text is "::", the same as for a real
  // unspecified IPv6 address.
  EXPECT_EQ(got[0].address6.family, 0);
  EXPECT_EQ(format_address(got[0].address6), "::");
}

TEST_F(detection_test, BestInterfaceWithoutRouteToTheProbeIsNoCandidate) {
  // The best route lookup of the Ethernet adapter fails: neither slot finds an adapter.
  network.faults().inject("GetBestRoute2", 1, win::kNotFound);
  // The system still names a best interface, but the adapter is dropped before it can claim a
  // slot.
  EXPECT_EQ(failure(), "No internet_interfaces");
  const std::string report = logs.take_text();
  EXPECT_EQ(report.find("BestRoute"), std::string::npos) << report;
  // The empty slots appear in the report because the addresses are written before the names are
  // checked.
  EXPECT_NE(report.find("  Default interface  | :: | :: | Gateway 000000000000\n"),
            std::string::npos)
      << report;
}

struct failure_case {
  const char* name;
  const char* expected;
  void (*shape)(detection_test&);
};

class detection_failure : public detection_test,
                          public ::testing::WithParamInterface<failure_case> {};

TEST_P(detection_failure, FailsWithItsMessage) {
  GetParam().shape(*this);
  // Compares the whole message, so both the fixed prefix and the system's text are pinned.
  EXPECT_EQ(failure(), GetParam().expected);
}

// The cases follow the detection step by step, from the adapter list through the routes to the
// driver. Injected faults name a call and which occurrence of it fails: the case with occurrence 2
// relies on the first call overflowing normally and breaks the retry.
INSTANTIATE_TEST_SUITE_P(
    detection, detection_failure,
    ::testing::Values(
        failure_case{"AdapterListFails", "GetAdaptersAddresses failed: Access is denied.",
                     [](detection_test& t) { t.network.faults().inject("GetAdaptersAddresses", 1, 5); }},
        failure_case{"OverflowWithoutSize",
                     "GetAdaptersAddresses failed: The file name is too long.",
                     [](detection_test& t) {
                       // 111 is the buffer overflow code itself. The injected failure supplies no
                       // size, so the detector gives up instead of calling again.
                       t.network.faults().inject("GetAdaptersAddresses", 1, 111);
                     }},
        failure_case{"SecondAdapterListCallFails",
                     "GetAdaptersAddresses failed: Not enough memory resources are available to "
                     "process this command.",
                     [](detection_test& t) { t.network.faults().inject("GetAdaptersAddresses", 2, 8); }},
        failure_case{"NoIpv4RouteToTheProbe", "GetBestInterfaceEx failed: Element not found.",
                     [](detection_test& t) {
                       // Without a default route the best-interface query fails, and no adapter is
                       // considered at all.
                       t.network.removeRoute(t.ethernet_luid(),
                                             {*IpAddress::parseV4("0.0.0.0"), 0});
                     }},
        failure_case{"DriverNotLoaded",
                     "WinpkFilter driver is not loaded: The system cannot find the file specified.",
                     [](detection_test& t) { t.ndis.setDriverLoaded(false); }},
        failure_case{"DriverAdapterListFails", "GetTcpipBoundAdaptersInfo failed",
                     [](detection_test& t) {
                       // The injected code leaves no trace in the expected message, because this
                       // failure is reported with a fixed text.
                       t.ndis.faults().inject("GetTcpipBoundAdaptersInfo", 1, 31);
                     }},
        failure_case{"AdapterUnknownToTheDriver", "Failed to get internet_interfaces NDIS handles",
                     [](detection_test& t) {
                       // Metric 1 makes this adapter win both slots, but it is not bound to the
                       // driver, so the handles stay 0 and the last check fails.
                       SimAdapter hidden;
                       hidden.alias = u"Hidden";
                       hidden.ndisBound = false;
                       hidden.ipv4Metric = 1;
                       hidden = t.network.addAdapter(hidden);
                       t.network.addAddress(hidden.luid, {*IpAddress::parseV4("192.168.9.2"), 24});
                       t.network.addRoute({hidden.luid, 0, {*IpAddress::parseV4("0.0.0.0"), 0},
                                           *IpAddress::parseV4("192.168.9.1"), 0});
                     }},
        failure_case{"AliasNotValidUtf16", "bad conversion",
                     [](detection_test& t) {
                       // A lone high surrogate cannot be converted. The adapter needs no address
                       // or route, since its name is converted before the route lookup.
                       SimAdapter broken;
                       broken.alias = std::u16string(1, char16_t(0xD801));
                       t.network.addAdapter(broken);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(detection_test, FailedDetectionStillEmitsItsPartialReport) {
  ndis.setDriverLoaded(false);
  EXPECT_NE(failure(), "no failure");
  const std::string text = logs.take_text();
  EXPECT_NE(text.find("  Default non-VPN interface {00000001"), std::string::npos) << text;
  // The heading is written before the driver is opened, so it is the last thing in the report; the
  // extra newline comes from emit.
  EXPECT_TRUE(text.ends_with("\n  NDIS:\n\n")) << text;
}

TEST_F(detection_test, PppConnectionIsFoundThroughItsRasLink) {
  SimAdapter ppp;
  ppp.alias = u"Dial-up";
  ppp.type = if_type::kPpp;
  // Metric 1 against Ethernet's 25 gives the connection both slots.
  ppp.ipv4Metric = 1;
  ppp.ndisBound = false;  // reached only through NDISWAN
  ppp = network.addAdapter(ppp);
  network.addAddress(ppp.luid, {*IpAddress::parseV4("100.64.3.4"), 32});
  network.addRoute({ppp.luid, 0, {*IpAddress::parseV4("0.0.0.0"), 0},
                    *IpAddress::parseV4("0.0.0.0"), 0});
  // The expected handle is that of this WAN adapter; the second one added must not replace it.
  const uint64_t wan = ndis.addWanAdapter(false);
  ndis.addWanAdapter(true);
  // The first link has a different address and must be passed over. Only the link whose address
  // equals the connection's own may supply the hardware addresses.
  ndis.addRasLink(*IpAddress::parseV4("100.64.9.9"), {2, 0, 0, 0, 0, 9}, {2, 0, 0, 0, 0, 8});
  ndis.addRasLink(*IpAddress::parseV4("100.64.3.4"), {2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2});

  const internet_interfaces got = detect();
  // The dial-up link is both the best interface and the cheapest physical one.
  for (const internet_interface& record : got) {
    // Both slots have to be filled from the one link, local end as own address and remote end as
    // gateway.
    EXPECT_EQ(record.adapter_handle, wan);
    EXPECT_EQ(format_hw_address(record.hw_address), "020000000001");
    EXPECT_EQ(format_hw_address(record.gateway_hw_address), "020000000002");
  }
  const std::string text = logs.take_text();
  EXPECT_NE(text.find("     100.64.3.4 | 020000000001 | 020000000002\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace hl::wardhook
