// Name resolution until this build has its backend: lookups fail, naming it, and the connected
// state is reported (and logged) as not connected.
#pragma once

#include "platform/name_resolver.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableNameResolver final : public NameResolver {
 public:
  explicit UnavailableNameResolver(Log& log)
      : resolver_(log, "Name resolution (GetAddrInfoW)"),
        connectivity_(log, "The connected state (InternetGetConnectedState)") {}

  Result<std::vector<ResolvedAddress>> getAddrInfo(std::string_view) override {
    return resolver_.error();
  }
  bool internetConnected() override {
    connectivity_.report();
    return false;
  }

 private:
  UnavailableFacility resolver_;
  UnavailableFacility connectivity_;
};

}  // namespace hl
