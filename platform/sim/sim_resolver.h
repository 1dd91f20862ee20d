// Name resolution of the simulated machine: answers from a table a test fills.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/name_resolver.h"

namespace hl::sim {

class SimResolver final : public NameResolver {
 public:
  // The host resolves to these addresses, in this order.
  void setAnswer(std::string host, std::vector<ResolvedAddress> addresses);
  // The host's lookups fail with `code` for the next `times` calls (then the answer applies).
  void setFailure(std::string host, uint32_t code, int times = 1'000'000);
  void setInternetConnected(bool connected);
  int lookups(const std::string& host);

  Result<std::vector<ResolvedAddress>> getAddrInfo(std::string_view host) override;
  bool internetConnected() override;

 private:
  struct Failure {
    uint32_t code;
    int remaining;
  };
  std::mutex mutex_;  // guards everything below
  std::map<std::string, std::vector<ResolvedAddress>, std::less<>> answers_;
  std::map<std::string, Failure, std::less<>> failures_;
  std::map<std::string, int, std::less<>> lookups_;
  bool connected_ = true;
};

}  // namespace hl::sim
