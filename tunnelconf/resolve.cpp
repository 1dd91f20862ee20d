/*
 * Turns endpoint host names into address texts and waits out failures that may pass.
 * ResolveEndpointHost asks BootTimeStart once for its budget, then loops over resolveOnce and lets
 * shouldRetry judge each error. BootTimeStart answers from the uptime for one variant and from the
 * service's start for the other.
 */
#include "tunnelconf/resolve.h"

namespace hl {

using namespace std::chrono_literals;

BootTimeStart::BootTimeStart(Variant variant, ServiceContext& service, const Clock& clock,
                             Log& log)
    : variant_(variant), service_(service), clock_(clock), log_(log) {}

bool BootTimeStart::holds() {
  if (variant_ == Variant::kHushlink) return clock_.uptime() <= 240s;
  // The first caller decides while others wait, and call_once orders the write before their reads.
  std::call_once(decided_, [this] { serviceAtBoot_ = decideForService(); });
  return serviceAtBoot_;
}

bool BootTimeStart::decideForService() {
  if (!service_.runningAsService()) return false;
  auto reason = service_.serviceStartReason();
  if (reason) return (*reason & (kServiceStartReasonAuto | kServiceStartReasonDelayedAuto)) != 0;
  // With no start reason to read, a short uptime stands in for it: 9 minutes counts as boot, 10
  // does not.
  if (reason.error().code() == win::kProcNotFound) return clock_.uptime() < 10min;
  log_.line("Unable to determine service start reason: " + reason.error().message());
  return false;
}

EndpointResolver::EndpointResolver(NameResolver& names, BootTimeStart& bootTimeStart,
                                   Clock& clock, Log& log, std::stop_token stop)
    : names_(names), bootTimeStart_(bootTimeStart), clock_(clock), log_(log), stop_(stop) {}

Result<std::string> EndpointResolver::ResolveEndpointHost(std::string_view host) {
  // Read once, so the budget stays fixed even if the uptime passes 240 s during the waits.
  const bool atBoot = bootTimeStart_.holds();
  const int attempts = atBoot ? 40 : 10;
  Error last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // No wait precedes the first attempt, so the waits add up to 36 s for 10 attempts and 156 s
    // for 40. `last` is already set when a stop ends one.
    if (attempt > 0 && !clock_.sleepFor(4s, stop_)) return last;
    auto address = resolveOnce(host);
    if (address) return address;
    last = address.error();
    if (!shouldRetry(last, host, atBoot)) return last;
  }
  return last;
}

Error EndpointResolver::ResolvePeerEndpoints(TunnelConfig& config) {
  for (TunnelPeer& peer : config.peers) {
    if (peer.endpoint.host.empty()) continue;
    auto address = ResolveEndpointHost(peer.endpoint.host);
    // Peers before the failing one keep their replaced hosts, so the config may come back partly
    // resolved.
    if (!address) return address.error();
    peer.endpoint.host = std::move(*address);
  }
  return {};
}

Result<std::string> EndpointResolver::resolveOnce(std::string_view host) {
  auto results = names_.getAddrInfo(host);
  if (!results) return results.error();
  const ResolvedAddress* firstV6 = nullptr;
  for (const ResolvedAddress& result : *results) {
    if (result.address.isV4()) return result.address.text();
    if (firstV6 == nullptr) firstV6 = &result;
  }
  // An answer without addresses counts as host not found, so shouldRetry applies the same boot
  // rule to it.
  if (firstV6 == nullptr) return Error::system(win::kWsaHostNotFound);
  // The zone is dropped first so that it cannot appear twice once the scope is appended.
  std::string text = firstV6->address.withoutZone().text();
  if (firstV6->scopeId != 0) text += "%" + std::to_string(firstV6->scopeId);
  return text;
}

bool EndpointResolver::shouldRetry(const Error& error, std::string_view host, bool atBoot) {
  const std::string name(host);
  if (error.code() == win::kWsaTryAgain) {
    log_.line("Temporary DNS error when resolving " + name + ", sleeping for 4 seconds");
    return true;
  }
  if (error.code() == win::kWsaHostNotFound && atBoot && !names_.internetConnected()) {
    log_.line("Host not found when resolving " + name +
              ", but no Internet connection available, sleeping for 4 seconds");
    return true;
  }
  return false;
}

}  // namespace hl
