/*
 * Answers host lookups from tables held in memory. The setters fill the tables, and getAddrInfo
 * consults them in a fixed order: pending failures, then address literals, then stored answers,
 * and otherwise host not found. One mutex covers them all, so setters and lookups may run on
 * different threads.
 */
#include "platform/sim/sim_resolver.h"

#include "base/parse_int.h"

namespace hl::sim {
namespace {

// Address literals resolve to themselves; an IPv6 zone must be a numeric scope identifier.
std::optional<ResolvedAddress> literal(std::string_view host) {
  auto address = IpAddress::parse(host, true);
  if (!address) return std::nullopt;
  ResolvedAddress out{address->withoutZone(), 0};
  if (!address->zone().empty()) {
    // A zone that is not a number rejects the whole literal: zone 7 gives scope 7, while a zone
    // such as eth0 makes getAddrInfo go on to the answer table.
    auto scope = parseUnsigned(address->zone(), 32);
    if (!scope) return std::nullopt;
    out.scopeId = static_cast<uint32_t>(*scope);
  }
  return out;
}

}  // namespace

void SimResolver::setAnswer(std::string host, std::vector<ResolvedAddress> addresses) {
  std::lock_guard lock(mutex_);
  answers_[std::move(host)] = std::move(addresses);
}

void SimResolver::setFailure(std::string host, uint32_t code, int times) {
  std::lock_guard lock(mutex_);
  failures_[std::move(host)] = Failure{code, times};
}

void SimResolver::setInternetConnected(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
}

int SimResolver::lookups(const std::string& host) {
  std::lock_guard lock(mutex_);
  auto it = lookups_.find(host);
  return it == lookups_.end() ? 0 : it->second;
}

Result<std::vector<ResolvedAddress>> SimResolver::getAddrInfo(std::string_view host) {
  std::lock_guard lock(mutex_);
  // Counted before the outcome is known, so failed lookups count too.
  ++lookups_[std::string(host)];
  // A used-up failure stays in the map with 0 remaining and is skipped here.
  if (auto it = failures_.find(host); it != failures_.end() && it->second.remaining > 0) {
    --it->second.remaining;
    return Error::system(it->second.code);
  }
  if (auto address = literal(host)) return std::vector<ResolvedAddress>{*address};
  if (auto it = answers_.find(host); it != answers_.end()) return it->second;
  return Error::system(win::kWsaHostNotFound);
}

bool SimResolver::internetConnected() {
  std::lock_guard lock(mutex_);
  return connected_;
}

}  // namespace hl::sim
