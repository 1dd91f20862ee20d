#include "tunnel/firewall/rules.h"

#include "tunnel/firewall/helpers.h"

namespace hl::firewall {
namespace {

struct PermitRule {
  const char* name;
  WfpLayer layer;
};

constexpr PermitRule kPermitRules[] = {
    {"Permit unrestricted outbound traffic for WireGuard service (IPv4)",
     WfpLayer::kAleAuthConnectV4},
    {"Permit unrestricted inbound traffic for WireGuard service (IPv4)",
     WfpLayer::kAleAuthRecvAcceptV4},
    {"Permit unrestricted outbound traffic for WireGuard service (IPv6)",
     WfpLayer::kAleAuthConnectV6},
    {"Permit unrestricted inbound traffic for WireGuard service (IPv6)",
     WfpLayer::kAleAuthRecvAcceptV6},
};

// The record the four filters share; each rule then sets its name and layer. Clearing the action
// right keeps lower-priority filters from overriding the permit.
WfpFilter permitFilter(const BaseObjects& base, uint8_t weight, const AppId& appId) {
  WfpFilter filter;
  filter.flags = kWfpFilterFlagClearActionRight;
  filter.providerKey = base.provider;
  filter.subLayerKey = base.filters;
  filter.weight = {WfpDataType::kUint8, weight};
  filter.filterCondition.push_back({WfpConditionField::kAleAppId,
                                    WfpMatchType::kEqual,
                                    {WfpDataType::kByteBlob, appId.bytes()}});
  filter.action = WfpActionType::kPermit;
  return filter;
}

}  // namespace

Error permitWireGuardService(Wfp& wfp, CurrentProcess& process, WfpEngineHandle session,
                             const BaseObjects& base, uint8_t weight) {
  Result<AppId> appId = getCurrentProcessAppID(wfp, process);
  if (!appId) return wrapErr(appId.error());
  WfpFilter filter = permitFilter(base, weight, *appId);
  for (const PermitRule& rule : kPermitRules) {
    filter.displayData = displayData(rule.name, "");
    filter.layerKey = rule.layer;
    // The filter's identifier is not needed: the filter goes with the session.
    if (Error err = wfp.filterAdd(session, filter).error()) return wrapErr(err);
  }
  return {};
}

}  // namespace hl::firewall
