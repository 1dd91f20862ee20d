#include "tunnel/firewall/blocker.h"

#include <functional>

#include "tunnel/firewall/helpers.h"
#include "tunnel/firewall/rules.h"

namespace hl::firewall {
namespace {

constexpr uint8_t kPermitWeight = 15;
constexpr uint16_t kHighestSublayerWeight = 0xFFFF;

Result<WfpEngineHandle> createWfpSession(Wfp& wfp) {
  WfpSession session;
  session.displayData = displayData("WireGuard", "WireGuard dynamic session");
  session.flags = kWfpSessionFlagDynamic;
  session.txnWaitTimeoutInMSec = kWfpInfinite;
  Result<WfpEngineHandle> engine = wfp.engineOpen(kRpcAuthnWinnt, session);
  if (!engine) return wrapErr(engine.error());
  return engine;
}

WfpProvider providerRecord(const BaseObjects& base) {
  WfpProvider provider;
  provider.providerKey = base.provider;
  provider.displayData = displayData("WireGuard", "WireGuard provider");
  return provider;
}

WfpSublayer sublayerRecord(const BaseObjects& base) {
  WfpSublayer sublayer;
  sublayer.subLayerKey = base.filters;
  sublayer.displayData = displayData("WireGuard filters", "Permissive and blocking filters");
  sublayer.providerKey = base.provider;
  sublayer.weight = kHighestSublayerWeight;
  return sublayer;
}

// Fresh keys on every run keep two running programs from colliding.
Result<BaseObjects> registerBaseObjects(Wfp& wfp, GuidSource& guids, WfpEngineHandle session) {
  Result<Guid> provider = guids.create();
  if (!provider) return wrapErr(provider.error());
  Result<Guid> filters = guids.create();
  if (!filters) return wrapErr(filters.error());
  const BaseObjects base{*provider, *filters};
  if (Error err = wfp.providerAdd(session, providerRecord(base))) return wrapErr(err);
  if (Error err = wfp.subLayerAdd(session, sublayerRecord(base))) return wrapErr(err);
  return base;
}

// Runs `step` in a transaction: either all it added is committed, or the transaction is aborted.
// The abort's own result cannot change the outcome, so it is not looked at.
Error runTransaction(Wfp& wfp, WfpEngineHandle session,
                     const std::function<Error(WfpEngineHandle)>& step) {
  if (Error err = wfp.transactionBegin(session, 0)) return wrapErr(err);
  if (Error err = step(session)) {
    (void)wfp.transactionAbort(session);
    return wrapErr(err);
  }
  if (Error err = wfp.transactionCommit(session)) {
    (void)wfp.transactionAbort(session);
    return wrapErr(err);
  }
  return {};
}

}  // namespace

Error Firewall::EnableFirewall() {
  if (session_ != 0) return Error::text("The firewall has already been enabled");
  Result<WfpEngineHandle> session = createWfpSession(wfp_);
  if (!session) return wrapErr(session.error());
  Error err = runTransaction(wfp_, *session, [&](WfpEngineHandle engine) {
    Result<BaseObjects> base = registerBaseObjects(wfp_, guids_, engine);
    if (!base) return wrapErr(base.error());
    return wrapErr(permitWireGuardService(wfp_, process_, engine, *base, kPermitWeight));
  });
  if (err) {
    (void)wfp_.engineClose(*session);  // nothing of the session to keep
    return wrapErr(err);
  }
  session_ = *session;
  return {};
}

void Firewall::DisableFirewall() {
  if (session_ == 0) return;
  (void)wfp_.engineClose(session_);  // a failed close leaves nothing we could retry
  session_ = 0;
}

}  // namespace hl::firewall
