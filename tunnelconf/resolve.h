// Resolving peer endpoint host names, with the retry budget of a start at boot.
#pragma once

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/name_resolver.h"
#include "platform/service_context.h"
#include "tunnelconf/config.h"
#include "tunnelconf/variant.h"

namespace hl {

// Whether the run counts as started at boot, which lengthens retry budgets.
class BootTimeStart {
 public:
  BootTimeStart(Variant variant, ServiceContext& service, const Clock& clock, Log& log);

  // hushlink: the system has been up for at most 240 s, asked anew on every call.
  // corelink: decided once per process from the service's start reason.
  bool holds();

 private:
  bool decideForService();

  const Variant variant_;
  ServiceContext& service_;
  const Clock& clock_;
  Log& log_;
  std::once_flag decided_;
  bool serviceAtBoot_ = false;  // written once under decided_
};

class EndpointResolver {
 public:
  // A stop requested on `stop` ends the waits between attempts (the last error is returned).
  EndpointResolver(NameResolver& names, BootTimeStart& bootTimeStart, Clock& clock, Log& log,
                   std::stop_token stop = {});

  // The host's first IPv4 address, else its first IPv6 address ("%scope" appended when non-zero),
  // retried 4 s apart on temporary failures: 10 attempts, 40 when started at boot.
  Result<std::string> ResolveEndpointHost(std::string_view host);

  // corelink: replaces every peer's endpoint host by its resolved address, in order; the first
  // failure ends it.
  Error ResolvePeerEndpoints(TunnelConfig& config);

 private:
  Result<std::string> resolveOnce(std::string_view host);
  // True when a failed attempt is worth another one; logs why.
  bool shouldRetry(const Error& error, std::string_view host, bool atBoot);

  NameResolver& names_;
  BootTimeStart& bootTimeStart_;
  Clock& clock_;
  Log& log_;
  std::stop_token stop_;
};

}  // namespace hl
