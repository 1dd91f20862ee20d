// Name resolution (GetAddrInfoW) and WinINet's connected state.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace hl {

struct ResolvedAddress {
  IpAddress address;     // without zone
  uint32_t scopeId = 0;  // IPv6 only
};

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // GetAddrInfoW(host, no service, AF_UNSPEC, SOCK_DGRAM): the results in the system's order.
  // Failures carry the WSA error code (WSATRY_AGAIN, WSAHOST_NOT_FOUND, ...). Blocks.
  virtual Result<std::vector<ResolvedAddress>> getAddrInfo(std::string_view host) = 0;
  // InternetGetConnectedState: whether the system reports an Internet connection.
  virtual bool internetConnected() = 0;
};

}  // namespace hl
