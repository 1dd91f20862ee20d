// A peer's UDP endpoint as the configuration protocol writes it: "a.b.c.d:port" or
// "[v6%zone]:port".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip.h"

namespace hl::engine {

struct Endpoint {
  IpAddress address;  // an IPv6 address may carry a zone
  uint16_t port = 0;

  static std::optional<Endpoint> parse(std::string_view text);
  std::string text() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace hl::engine
