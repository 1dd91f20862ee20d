/*
 * Enables the firewall on a simulated machine and checks the outcome in two ways: through the
 * engine's whole text, which fixes the session, provider, sublayer and filters with their order,
 * and through the engine's decision for an application at each layer. Each test builds its own
 * machine, so generated keys and identifiers start afresh and the expected text can hold literal
 * numbers.
 */
#include "tunnel/firewall/rules.h"

#include <gtest/gtest.h>

#include "tunnel/firewall/test_machine.h"

namespace hl::firewall {
namespace {

constexpr WfpLayer kAllLayers[] = {WfpLayer::kAleAuthConnectV4, WfpLayer::kAleAuthRecvAcceptV4,
                                   WfpLayer::kAleAuthConnectV6, WfpLayer::kAleAuthRecvAcceptV6};

// The two lines the engine's text holds for one permit filter. The key's last digit is id + 1
// because the session took the key ending in 1: filter 1 ends in 2, filter 4 in 5. The prefix
// leaves room for one digit, so ids up to 8 work.
std::string filterLines(int id, const char* direction, const char* family, const char* layer) {
  return "filter id=" + std::to_string(id) + " key={57465000-0000-4000-8000-00000000000" +
         std::to_string(id + 1) + "} name=\"Permit unrestricted " + direction +
         " traffic for WireGuard service (" + family +
         ")\" description=\"\" flags=0x8 provider={00000000-0000-4000-8000-000000000001} "
         "layer=" +
         layer +
         " sublayer={00000000-0000-4000-8000-000000000002} weight=uint8:15 action=permit "
         "owner=1\n"
         "  condition ALE_APP_ID equal blob:\"\\\\device\\\\harddiskvolume3\\\\program "
         "files\\\\hushlink\\\\hushlink.exe\\x00\"\n";
}

TEST(PermitRules, EnableAddsTheSessionBaseObjectsAndFourPermitsInOrder) {
  TestMachine machine;
  // An error converts to true when it holds a failure, so false means the firewall is up.
  ASSERT_FALSE(machine.firewall.EnableFirewall());
  EXPECT_EQ(machine.wfp.text(),
            "session 1 key={57465000-0000-4000-8000-000000000001} name=\"WireGuard\" "
            "description=\"WireGuard dynamic session\" flags=0x1 "
            "txnWaitTimeoutInMSec=4294967295 authn=10 transaction=none\n"
            "provider key={00000000-0000-4000-8000-000000000001} name=\"WireGuard\" "
            "description=\"WireGuard provider\" flags=0x0 providerData=0 serviceName=none "
            "owner=1\n"
            "sublayer key={00000000-0000-4000-8000-000000000002} name=\"WireGuard filters\" "
            "description=\"Permissive and blocking filters\" flags=0x0 "
            "provider={00000000-0000-4000-8000-000000000001} providerData=0 weight=65535 "
            "owner=1\n" +
                filterLines(1, "outbound", "IPv4", "ALE_AUTH_CONNECT_V4") +
                filterLines(2, "inbound", "IPv4", "ALE_AUTH_RECV_ACCEPT_V4") +
                filterLines(3, "outbound", "IPv6", "ALE_AUTH_CONNECT_V6") +
                filterLines(4, "inbound", "IPv6", "ALE_AUTH_RECV_ACCEPT_V6"));
  EXPECT_EQ(machine.wfp.outstandingMemory(), 0u);  // the app id went back to WFP
}

TEST(PermitRules, PermitOnlyTheTunnelProgramsOwnExecutable) {
  TestMachine machine;
  ASSERT_FALSE(machine.firewall.EnableFirewall());
  for (WfpLayer layer : kAllLayers) {
    SCOPED_TRACE(static_cast<int>(layer));
    EXPECT_TRUE(machine.wfp.permitsApplication(layer, kTunnelExe));
    // A filter that lacked its application condition would pass the check above but fail here,
    // since it would permit any program.
    EXPECT_FALSE(machine.wfp.permitsApplication(layer, "C:\\Program Files\\Browser\\browser.exe"));
  }
}

}  // namespace
}  // namespace hl::firewall
