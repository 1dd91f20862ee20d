// The few fields of an inner IP packet the data plane reads: version, length and addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/dataplane/crypto.h"

namespace hl::engine::dataplane {

struct IpView {
  const uint8_t* source;
  const uint8_t* destination;
  size_t addressSize;  // 4 or 16
  size_t length;       // from the header, without padding
};

// nullopt unless `packet` holds a whole IPv4 or IPv6 header and the length it states.
std::optional<IpView> parseIp(Bytes packet);

}  // namespace hl::engine::dataplane
