/*
 * Exercises the simulated WFP through its public interface, using a small standard set: a
 * provider, a sublayer that names it and a filter in that sublayer, linked by keys built from
 * small numbers. Each WFP scenario makes its own SimFaults and SimWfp, so handles, ids and
 * assigned keys start afresh and can be predicted. Two tables cover how a session ends and which
 * calls are refused; the other tests cover commit, injected faults, application identifiers,
 * matching and the text dump. The last test checks the GUID source against the same kind of fault
 * injection.
 */
#include "platform/sim/sim_wfp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/sim/sim_guid.h"

namespace hl::sim {
namespace {

constexpr const char* kApp = "C:\\Apps\\Tool.exe";

// A failed open is reported and gives 0, which engineOpen does not hand out, so later calls with
// it are refused instead of reaching some other session.
WfpEngineHandle openSession(SimWfp& wfp, uint32_t flags = kWfpSessionFlagDynamic) {
  WfpSession session;
  session.displayData = {u"test", u"test session"};
  session.flags = flags;
  Result<WfpEngineHandle> engine = wfp.engineOpen(kRpcAuthnWinnt, session);
  EXPECT_TRUE(engine.ok()) << engine.error().message();
  return engine.ok() ? *engine : 0;
}

// `n` ends up in the last group of the key, as in {AAAA0000-0000-4000-8000-000000000001} for 1.
// Equal numbers give equal keys, which is how tests provoke duplicates and refer to a provider.
WfpProvider provider(uint64_t n) {
  WfpProvider p;
  p.providerKey = counterGuid(0xAAAA0000, n);
  p.displayData = {u"provider", u""};
  return p;
}

// The provider need not exist: a number that was not added provokes kFwpProviderNotFound. The
// other key prefix keeps sublayer keys apart from provider keys.
WfpSublayer sublayer(uint64_t n, uint64_t providerN) {
  WfpSublayer s;
  s.subLayerKey = counterGuid(0xBBBB0000, n);
  s.displayData = {u"sublayer", u""};
  s.providerKey = counterGuid(0xAAAA0000, providerN);
  s.weight = 7;
  return s;
}

// The filter key stays zero, so each add is assigned a key and the same filter can be added
// repeatedly without a clash.
WfpFilter filter(uint64_t sublayerN) {
  WfpFilter f;
  f.displayData = {u"permit tool", u""};
  f.layerKey = WfpLayer::kAleAuthConnectV4;
  f.subLayerKey = counterGuid(0xBBBB0000, sublayerN);
  f.weight = {WfpDataType::kUint8, 3};
  // The blob comes from appIdOf, which permitsApplication also uses, so the two agree byte for
  // byte.
  f.filterCondition.push_back({WfpConditionField::kAleAppId,
                               WfpMatchType::kEqual,
                               {WfpDataType::kByteBlob, *SimWfp::appIdOf(kApp)}});
  return f;
}

// One provider, its sublayer and a filter in that sublayer.
void addAll(SimWfp& wfp, WfpEngineHandle engine) {
  // The order is required: each add looks up the key of the one before. An Error tests true on
  // failure, hence ASSERT_FALSE. A failed ASSERT returns from this helper only, and the calling
  // test runs on.
  ASSERT_FALSE(wfp.providerAdd(engine, provider(1)));
  ASSERT_FALSE(wfp.subLayerAdd(engine, sublayer(1, 1)));
  ASSERT_TRUE(wfp.filterAdd(engine, filter(1)).ok());
}

// Pending objects are not counted, so the standard set gives 0 before its commit and 3 after.
size_t objectCount(const SimWfp& wfp) {
  return wfp.providers().size() + wfp.sublayers().size() + wfp.filters().size();
}

TEST(SimWfp, ObjectsAddedInATransactionAppearOnCommit) {
  SimFaults faults;
  SimWfp wfp(faults);
  const WfpEngineHandle engine = openSession(wfp);
  ASSERT_FALSE(wfp.transactionBegin(engine, 0));
  addAll(wfp, engine);
  // The adds succeeded, but the getters know no viewer and hide pending objects even from the
  // session that added them.
  EXPECT_EQ(objectCount(wfp), 0u);
  EXPECT_FALSE(wfp.permitsApplication(WfpLayer::kAleAuthConnectV4, kApp));

  ASSERT_FALSE(wfp.transactionCommit(engine));
  EXPECT_EQ(objectCount(wfp), 3u);
  EXPECT_TRUE(wfp.permitsApplication(WfpLayer::kAleAuthConnectV4, kApp));
  ASSERT_FALSE(wfp.engineClose(engine));
}

TEST(SimWfp, HowASessionEndsDecidesWhatRemains) {
  enum class End { kAbort, kCloseInTransaction, kCloseAfterCommit, kEndProcessAfterCommit };
  // The cases share one sequence, a transaction with the standard set, and differ only in session
  // flags and ending. `remaining` is the object count afterwards.
  struct Case {
    const char* name;
    uint32_t sessionFlags;
    End end;
    size_t remaining;
  };
  // Flags of 0 make a static session. Only a static session that commits leaves its 3 objects; the
  // second case shows that being static does not save uncommitted ones.
  const Case cases[] = {
      {"abort drops the transaction's objects", kWfpSessionFlagDynamic, End::kAbort, 0},
      {"closing aborts an open transaction", 0, End::kCloseInTransaction, 0},
      {"closing a dynamic session removes its objects", kWfpSessionFlagDynamic,
       End::kCloseAfterCommit, 0},
      {"a static session's objects outlive it", 0, End::kCloseAfterCommit, 3},
      {"the end of the process closes dynamic sessions", kWfpSessionFlagDynamic,
       End::kEndProcessAfterCommit, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFaults faults;
    SimWfp wfp(faults);
    const WfpEngineHandle engine = openSession(wfp, c.sessionFlags);
    ASSERT_FALSE(wfp.transactionBegin(engine, 0));
    addAll(wfp, engine);
    switch (c.end) {
      case End::kAbort:
        ASSERT_FALSE(wfp.transactionAbort(engine));
        // Aborting ends the transaction but not the session, so without this close openSessions()
        // would still give 1.
        ASSERT_FALSE(wfp.engineClose(engine));
        break;
      case End::kCloseInTransaction:
        // Neither commit nor abort comes first, so the close itself has to discard the pending
        // objects.
        ASSERT_FALSE(wfp.engineClose(engine));
        break;
      case End::kCloseAfterCommit:
        ASSERT_FALSE(wfp.transactionCommit(engine));
        ASSERT_FALSE(wfp.engineClose(engine));
        break;
      case End::kEndProcessAfterCommit:
        ASSERT_FALSE(wfp.transactionCommit(engine));
        wfp.endProcess();
        break;
    }
    EXPECT_EQ(wfp.openSessions(), 0u);
    EXPECT_EQ(objectCount(wfp), c.remaining);
  }
}

TEST(SimWfp, RejectsCallsAsWfpDoes) {
  // Each call runs with the standard set committed by `own`, while `other` is open and has added
  // nothing.
  struct Case {
    const char* name;
    std::function<Error(SimWfp&, WfpEngineHandle own, WfpEngineHandle other)> call;
    uint32_t code;
  };
  const Case cases[] = {
      {"handle never opened",
       [](SimWfp& w, WfpEngineHandle own, WfpEngineHandle other) {
         // Handles count up, so one more than the larger has not been given out: with 1 and 2
         // open, this uses 3.
         return w.providerAdd(std::max(own, other) + 1, provider(2));
       },
       win::kInvalidHandle},
      {"provider key in use",
       [](SimWfp& w, WfpEngineHandle own, WfpEngineHandle) {
         return w.providerAdd(own, provider(1));
       },
       win::kFwpAlreadyExists},
      {"sublayer of an unknown provider",
       [](SimWfp& w, WfpEngineHandle own, WfpEngineHandle) {
         // Sublayer key 2 is new, so the duplicate test passes and the missing provider decides.
         // With sublayer(1, 9) the answer would be kFwpAlreadyExists.
         return w.subLayerAdd(own, sublayer(2, 9));
       },
       win::kFwpProviderNotFound},
      {"filter in an unknown sublayer",
       [](SimWfp& w, WfpEngineHandle own, WfpEngineHandle) {
         // The filter has no key and no provider, so the sublayer lookup is the only check on its
         // contents that can refuse it.
         return w.filterAdd(own, filter(9)).error();
       },
       win::kFwpSublayerNotFound},
      {"another session's uncommitted provider",
       [](SimWfp& w, WfpEngineHandle own, WfpEngineHandle other) {
         // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void
         // and this lambda returns an Error.
         EXPECT_FALSE(w.transactionBegin(other, 0));
         EXPECT_FALSE(w.providerAdd(other, provider(3)));
         // Provider 3 is stored but pending in `other`, so `own` cannot refer to it; once
         // committed, it could be named.
         return w.subLayerAdd(own, sublayer(2, 3));
       },
       win::kFwpProviderNotFound},
      {"second transaction",
       [](SimWfp& w, WfpEngineHandle own, WfpEngineHandle) {
         EXPECT_FALSE(w.transactionBegin(own, 0));
         return w.transactionBegin(own, 0);
       },
       win::kFwpTxnInProgress},
      {"commit without a transaction",
       [](SimWfp& w, WfpEngineHandle own, WfpEngineHandle) { return w.transactionCommit(own); },
       win::kFwpNoTxnInProgress},
      {"abort without a transaction",
       [](SimWfp& w, WfpEngineHandle own, WfpEngineHandle) { return w.transactionAbort(own); },
       win::kFwpNoTxnInProgress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFaults faults;
    SimWfp wfp(faults);
    const WfpEngineHandle own = openSession(wfp);
    const WfpEngineHandle other = openSession(wfp);
    addAll(wfp, own);
    Error err = c.call(wfp, own, other);
    EXPECT_EQ(err.code(), c.code) << err.message();
    // Still the one filter from addAll, which was added outside any transaction and so is not
    // touched by the refused call.
    EXPECT_EQ(wfp.filters().size(), 1u);
    // Closes both sessions, including one whose transaction a case has left open.
    wfp.endProcess();
  }
}

TEST(SimWfp, InjectedFaultFailsOnlyTheChosenCallAndAddsNothing) {
  SimFaults faults;
  SimWfp wfp(faults);
  const WfpEngineHandle engine = openSession(wfp);
  addAll(wfp, engine);
  // The count starts here, not at the first call ever: addAll has already added a filter, yet the
  // call that fails is the second one below.
  wfp.faults().inject("FwpmFilterAdd0", 2, win::kAccessDenied);

  EXPECT_TRUE(wfp.filterAdd(engine, filter(1)).ok());
  EXPECT_EQ(wfp.filterAdd(engine, filter(1)).error().code(), win::kAccessDenied);
  EXPECT_TRUE(wfp.filterAdd(engine, filter(1)).ok());
  // One filter from addAll plus the first and third calls above.
  EXPECT_EQ(wfp.filters().size(), 3u);
  ASSERT_FALSE(wfp.engineClose(engine));
}

TEST(SimWfp, AppIdIsTheLowerCaseDevicePathAndMustBeFreed) {
  SimFaults faults;
  SimWfp wfp(faults);
  Result<WfpByteBlob> appId = wfp.getAppIdFromFileName(u"C:\\Apps\\Tool.exe");
  ASSERT_TRUE(appId.ok());
  const std::u16string expected = u"\\device\\harddiskvolume3\\apps\\tool.exe";
  std::vector<uint8_t> bytes;
  // The expected text is pure ASCII, so the high byte of each unit is 0.
  for (char16_t unit : expected) bytes.insert(bytes.end(), {static_cast<uint8_t>(unit), 0});
  bytes.insert(bytes.end(), {0, 0});
  EXPECT_EQ(appId->data, bytes);
  EXPECT_EQ(wfp.outstandingMemory(), 1u);
  wfp.freeMemory(appId->memory);
  EXPECT_EQ(wfp.outstandingMemory(), 0u);

  // With neither a drive nor a leading slash there is no identifier, and no block is recorded that
  // would have to be freed.
  EXPECT_EQ(wfp.getAppIdFromFileName(u"Tool.exe").error().code(), win::kPathNotFound);
  EXPECT_EQ(wfp.outstandingMemory(), 0u);

  // A POSIX path keeps its letter cases and names itself.
  auto posix = wfp.getAppIdFromFileName(u"/usr/bin/Tool");
  ASSERT_TRUE(posix);
  std::vector<uint8_t> posixBytes;
  for (char c : std::string("/usr/bin/Tool")) posixBytes.insert(posixBytes.end(), {static_cast<uint8_t>(c), 0});
  posixBytes.insert(posixBytes.end(), {0, 0});
  EXPECT_EQ(posix->data, posixBytes);
  wfp.freeMemory(posix->memory);
}

TEST(SimWfp, PermitsOnlyTheFilteredApplicationOnTheFilteredLayer) {
  SimFaults faults;
  SimWfp wfp(faults);
  const WfpEngineHandle engine = openSession(wfp);
  addAll(wfp, engine);
  // Spelled differently from kApp, but both lower to the same identifier.
  EXPECT_TRUE(wfp.permitsApplication(WfpLayer::kAleAuthConnectV4, "c:\\apps\\TOOL.exe"));
  EXPECT_FALSE(wfp.permitsApplication(WfpLayer::kAleAuthConnectV6, kApp));
  EXPECT_FALSE(wfp.permitsApplication(WfpLayer::kAleAuthConnectV4, "C:\\Apps\\Other.exe"));
  ASSERT_FALSE(wfp.engineClose(engine));
}

TEST(SimWfp, TextListsSessionsAndCommittedObjects) {
  SimFaults faults;
  SimWfp wfp(faults);
  const WfpEngineHandle engine = openSession(wfp);
  addAll(wfp, engine);
  // Opened after addAll, so the standard set is already committed and listed, while the session
  // line reads "transaction=open".
  ASSERT_FALSE(wfp.transactionBegin(engine, 0));
  ASSERT_FALSE(wfp.providerAdd(engine, provider(2)));  // uncommitted: not listed
  // The session and the filter draw assigned keys from one counter, hence 1 and 2. The \x00 that
  // ends the blob is the identifier's terminator.
  EXPECT_EQ(wfp.text(),
            "session 1 key={57465000-0000-4000-8000-000000000001} name=\"test\" "
            "description=\"test session\" flags=0x1 txnWaitTimeoutInMSec=0 authn=10 "
            "transaction=open\n"
            "provider key={AAAA0000-0000-4000-8000-000000000001} name=\"provider\" "
            "description=\"\" flags=0x0 providerData=0 serviceName=none owner=1\n"
            "sublayer key={BBBB0000-0000-4000-8000-000000000001} name=\"sublayer\" "
            "description=\"\" flags=0x0 provider={AAAA0000-0000-4000-8000-000000000001} "
            "providerData=0 weight=7 owner=1\n"
            "filter id=1 key={57465000-0000-4000-8000-000000000002} name=\"permit tool\" "
            "description=\"\" flags=0x0 provider=none layer=ALE_AUTH_CONNECT_V4 "
            "sublayer={BBBB0000-0000-4000-8000-000000000001} weight=uint8:3 action=permit "
            "owner=1\n"
            "  condition ALE_APP_ID equal "
            "blob:\"\\\\device\\\\harddiskvolume3\\\\apps\\\\tool.exe\\x00\"\n");
  wfp.endProcess();
}

TEST(SimGuids, EveryCallGivesANewGuidUnlessAFaultIsInjected) {
  SimFaults faults;
  SimGuids guids(faults);
  // Only the second create() is to fail; the calls around it must succeed and give different
  // GUIDs.
  guids.faults().inject("CoCreateGuid", 2, win::kOutOfMemory);
  Result<Guid> first = guids.create();
  Result<Guid> failed = guids.create();
  Result<Guid> third = guids.create();
  ASSERT_TRUE(first.ok() && third.ok());
  EXPECT_EQ(failed.error().code(), win::kOutOfMemory);
  EXPECT_NE(*first, *third);
  // The first GUID of a fresh source is fixed, so expected texts can spell it out.
  EXPECT_EQ(guidText(*first), "{00000000-0000-4000-8000-000000000001}");
}

}  // namespace
}  // namespace hl::sim
