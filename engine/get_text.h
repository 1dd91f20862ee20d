// The answer to a UAPI get: the configuration as "key=value" lines, "errno=0" and the empty
// line that ends the answer.
#pragma once

#include "engine/device_config.h"
#include "engine/device_observer.h"
#include "engine/secret_text.h"

namespace hl::engine {

// Interface: private_key (when set), listen_port, fwmark (when not 0), jc, jmin, jmax, s1, s2,
// h1-h4 (each when not 0). Per peer in configured order: public_key, preshared_key,
// protocol_version, endpoint (when set), last_handshake_time_sec, last_handshake_time_nsec,
// tx_bytes, rx_bytes, persistent_keepalive_interval, allowed_ip lines. The endpoint and counters
// come from `live` where it knows the peer, and the listen port where its sockets hold one.
SecretText uapiGetAnswer(const DeviceConfig& config, const DeviceObserver* live = nullptr);

}  // namespace hl::engine
