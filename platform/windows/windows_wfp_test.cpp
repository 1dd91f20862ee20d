// The WFP backend where the system's fwpuclnt.dll is Wine's own: refused with an error on every
// call, never called (its functions end the process). Its calls against a stand-in library are
// tested in a Wine prefix of their own (tests/windows_doubles/fwpuclnt).
#include <gtest/gtest.h>

#include "platform/windows/under_wine.h"
#include "platform/windows/windows_wfp.h"

namespace hl {
namespace {

constexpr char kRefusal[] =
    "Error loading fwpuclnt.dll DLL: Unable to load library: the system's fwpuclnt.dll is Wine's "
    "own, whose WFP calls end the process";

TEST(WindowsWfp, RefusesWinesOwnLibraryOnEveryCall) {
  if (!runningUnderWine()) GTEST_SKIP() << "needs Wine's own fwpuclnt.dll";
  WindowsWfp wfp;
  EXPECT_EQ(wfp.engineOpen(kRpcAuthnWinnt, WfpSession{}).error().message(), kRefusal);
  // A begin on Wine's own library would end this process.
  EXPECT_EQ(wfp.transactionBegin(1, 0).message(), kRefusal);
  EXPECT_EQ(wfp.getAppIdFromFileName(u"C:\\windows\\notepad.exe").error().message(), kRefusal);
}

}  // namespace
}  // namespace hl
