/*
 * Runs the firewall on a simulated WFP and checks that enabling adds the whole set of objects or
 * nothing. The engine's state is read as text, so a comparison before and after a call shows
 * leftovers, and an empty text means that neither a session nor an object remains. The failure
 * table lets one chosen call fail per case; the case then checks the abort, the location named in
 * the error and that the same firewall can be enabled afterwards.
 */
#include "tunnel/firewall/blocker.h"

#include <gtest/gtest.h>

#include <map>

#include "tunnel/firewall/test_machine.h"

namespace hl::firewall {
namespace {

TEST(Firewall, SecondEnableFailsAndChangesNothing) {
  TestMachine machine;
  ASSERT_FALSE(machine.firewall.EnableFirewall());
  const std::string before = machine.wfp.text();

  const Error err = machine.firewall.EnableFirewall();
  EXPECT_EQ(err.message(), "The firewall has already been enabled");
  EXPECT_EQ(machine.wfp.text(), before);
}

TEST(Firewall, DisableRemovesEverythingAndAllowsANewRun) {
  TestMachine machine;
  ASSERT_FALSE(machine.firewall.EnableFirewall());
  machine.firewall.DisableFirewall();
  EXPECT_EQ(machine.wfp.text(), "");
  machine.firewall.DisableFirewall();  // nothing open: nothing to do
  // The count of one shows that the second disable never reached WFP.
  EXPECT_EQ(machine.faults.calls("FwpmEngineClose0"), 1);

  ASSERT_FALSE(machine.firewall.EnableFirewall());
  EXPECT_EQ(machine.wfp.filters().size(), 4u);
}

// Built from separate parts so that the firewall can be destroyed while the simulated WFP lives on
// to be looked at.
TEST(Firewall, DestroyingTheFirewallClosesItsSession) {
  SimFaults faults;
  sim::SimWfp wfp(faults);
  sim::SimGuids guids(faults);
  sim::SimCurrentProcess process(kTunnelExe, faults);
  {
    Firewall firewall(wfp, guids, process);
    ASSERT_FALSE(firewall.EnableFirewall());
    ASSERT_EQ(wfp.openSessions(), 1u);
  }
  EXPECT_EQ(wfp.text(), "");
}

TEST(Firewall, EveryRunRegistersNewKeys) {
  TestMachine machine;
  // Copies the keys out, because disabling removes the objects that hold them. It needs an enabled
  // firewall, or at(0) throws.
  auto keys = [&] {
    return std::vector<Guid>{machine.wfp.providers().at(0).providerKey,
                             machine.wfp.sublayers().at(0).subLayerKey};
  };
  ASSERT_FALSE(machine.firewall.EnableFirewall());
  const std::vector<Guid> first = keys();
  machine.firewall.DisableFirewall();
  ASSERT_FALSE(machine.firewall.EnableFirewall());
  const std::vector<Guid> second = keys();

  EXPECT_NE(first[0], first[1]);
  // Each new key is compared with both old ones, so a provider key that returns as a sublayer key
  // is caught too.
  for (const Guid& key : second) {
    EXPECT_NE(key, first[0]);
    EXPECT_NE(key, first[1]);
  }
}

// WFP refuses a key already in use, so fixed keys would fail the second program.
TEST(Firewall, TwoProgramsRunSideBySide) {
  TestMachine machine;
  sim::SimCurrentProcess otherProcess("C:\\Program Files\\HushLink\\corelink.exe", machine.faults);
  Firewall other(machine.wfp, machine.guids, otherProcess);
  ASSERT_FALSE(machine.firewall.EnableFirewall());
  ASSERT_FALSE(other.EnableFirewall());
  EXPECT_EQ(machine.wfp.filters().size(), 8u);

  // Closing one session must take away only its own four of the eight filters.
  other.DisableFirewall();
  EXPECT_EQ(machine.wfp.filters().size(), 4u);
  EXPECT_TRUE(machine.wfp.permitsApplication(WfpLayer::kAleAuthConnectV4, kTunnelExe));
}

struct FailureCase {
  const char* operation;  // the failing call
  int nth;                // which call of it fails
  // Cases with the same site must report the same location, and different sites different ones.
  const char* site;       // the step that sees the failure
  const char* file;       // where that step lives
  // 0 when the failure comes before a transaction has begun, otherwise 1.
  int aborts;             // transaction aborts expected
};

// The filter calls 3 and 4 fail after others have succeeded, which shows that filters already
// added are rolled back.
const FailureCase kFailures[] = {
    {"FwpmEngineOpen0", 1, "open", "blocker.cpp", 0},
    {"FwpmTransactionBegin0", 1, "begin", "blocker.cpp", 0},
    {"CoCreateGuid", 1, "provider key", "blocker.cpp", 1},
    {"CoCreateGuid", 2, "sublayer key", "blocker.cpp", 1},
    {"FwpmProviderAdd0", 1, "provider", "blocker.cpp", 1},
    {"FwpmSubLayerAdd0", 1, "sublayer", "blocker.cpp", 1},
    {"GetModuleFileNameW", 1, "path", "helpers.cpp", 1},
    {"FwpmGetAppIdFromFileName0", 1, "app id", "helpers.cpp", 1},
    {"FwpmFilterAdd0", 1, "filter", "rules.cpp", 1},
    {"FwpmFilterAdd0", 3, "filter", "rules.cpp", 1},
    {"FwpmFilterAdd0", 4, "filter", "rules.cpp", 1},
    {"FwpmTransactionCommit0", 1, "commit", "blocker.cpp", 1},
};

// The "<file>:<line>" of "Firewall error at <file>:<line>: Access is denied.", or "" when the
// text has another form.
std::string locationIn(const std::string& text) {
  const std::string prefix = "Firewall error at ";
  const std::string suffix = ": Access is denied.";
  if (!text.starts_with(prefix) || !text.ends_with(suffix)) return "";
  const std::string location =
      text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  // The last colon is the one before the line number; an earlier one may belong to the path, as in
  // "C:/src/rules.cpp:40".
  const size_t colon = location.rfind(':');
  const bool lineNumber = colon != std::string::npos && colon + 1 < location.size() &&
                          location.find_first_not_of("0123456789", colon + 1) == std::string::npos;
  return lineNumber ? location : "";
}

// Gives the location the error names.
std::string checkFailedEnable(const FailureCase& c) {
  // A new machine for each case starts the call counts at zero, so that nth means the same call
  // every time.
  TestMachine machine;
  machine.faults.inject(c.operation, c.nth, win::kAccessDenied);

  const Error err = machine.firewall.EnableFirewall();
  EXPECT_TRUE(err.hasCode(win::kAccessDenied));
  const std::string location = locationIn(err.message());
  EXPECT_NE(location.find(std::string("/tunnel/firewall/") + c.file + ":"), std::string::npos)
      << err.message();

  EXPECT_EQ(machine.wfp.text(), "");  // no session, no object
  // The application ID is memory given out by WFP, and it must be freed on the failing paths too.
  EXPECT_EQ(machine.wfp.outstandingMemory(), 0u);
  EXPECT_EQ(machine.faults.calls("FwpmTransactionAbort0"), c.aborts);

  // The fault hits only the nth call, so this second attempt goes through.
  EXPECT_FALSE(machine.firewall.EnableFirewall());  // the failed run left no session behind
  EXPECT_EQ(machine.wfp.filters().size(), 4u);
  return location;
}

TEST(Firewall, AFailedStepLeavesNothingAndNamesItsLocation) {
  std::map<std::string, std::string> siteOfLocation;
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(std::string(c.operation) + " call " + std::to_string(c.nth));
    const std::string location = checkFailedEnable(c);
    // emplace keeps the site first stored for a location. If another step reports the same
    // location, the stored site differs from this case's and the check fails.
    const auto it = siteOfLocation.emplace(location, c.site).first;
    EXPECT_EQ(it->second, c.site) << "two steps report " << location;
  }
  // Twelve cases give ten locations, because the three filter cases share one.
  EXPECT_EQ(siteOfLocation.size(), 10u);  // each step its own location
}

}  // namespace
}  // namespace hl::firewall
