// Name resolution with getaddrinfo, and the connected state read from the routing tables.
//
// InternetGetConnectedState says whether the system has a way out at all; the nearest Linux fact
// is a default route. internetConnected() is true when the main IPv4 table (/proc/net/route) or the
// IPv6 table (/proc/net/ipv6_route) holds a default route that is up, is not a reject route and
// does not leave through the loopback device. It does not probe the network: like WinINet it only
// looks at the local configuration.
#pragma once

#include <string>
#include <string_view>

#include "platform/name_resolver.h"

namespace hl {

// The WSA error for a getaddrinfo failure (EAI_*); `systemErrno` is errno for EAI_SYSTEM.
Error addrInfoError(int eaiCode, int systemErrno);
// Whether one line of /proc/net/route or of /proc/net/ipv6_route is a usable default route as
// described above; a header or malformed line is not.
bool isIpv4DefaultRouteLine(std::string_view line);
bool isIpv6DefaultRouteLine(std::string_view line);

class LinuxNameResolver final : public NameResolver {
 public:
  explicit LinuxNameResolver(std::string ipv4Routes = "/proc/net/route",
                             std::string ipv6Routes = "/proc/net/ipv6_route")
      : ipv4Routes_(std::move(ipv4Routes)), ipv6Routes_(std::move(ipv6Routes)) {}

  Result<std::vector<ResolvedAddress>> getAddrInfo(std::string_view host) override;
  bool internetConnected() override;

 private:
  const std::string ipv4Routes_;
  const std::string ipv6Routes_;
};

}  // namespace hl
