// The data plane's state of one peer: handshake, sessions, waiting packets, timers, counters.
// Every field is guarded by the data plane's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "engine/dataplane/cookie.h"
#include "engine/dataplane/keypair.h"
#include "engine/dataplane/noise.h"
#include "engine/device_config.h"
#include "engine/endpoint.h"
#include "engine/key.h"

namespace hl::engine::dataplane {

struct PeerTimers {
  std::optional<Nanos> retransmit;         // the next initiation of an attempt
  std::optional<Nanos> sendKeepalive;      // data came in and nothing went out
  std::optional<Nanos> newHandshake;       // data went out and nothing came in
  std::optional<Nanos> persistentKeepalive;
  std::optional<Nanos> zeroKeys;           // no new session for a long time: forget keys
};

struct Peer {
  PublicKey publicKey;
  RemoteKeys keys;
  CookieJar cookies;
  std::optional<Endpoint> endpoint;            // where datagrams go; roams
  std::optional<Endpoint> configuredEndpoint;  // the last one a set gave
  uint64_t configuredEndpointSerial = 0;       // and the set that gave it
  uint16_t persistentKeepalive = 0;            // seconds

  HandshakeState handshake;
  // Moves on whenever the sessions and the handshake are forgotten, so that handshake work done
  // without the lock can tell that what it started from is gone.
  uint64_t generation = 0;
  Tai64n lastReceivedTimestamp{};
  Tai64n lastSentTimestamp{};
  std::optional<Nanos> lastInitiationReceived;

  std::shared_ptr<Keypair> previous, current, next;
  std::deque<std::vector<uint8_t>> staged;

  PeerTimers timers;
  bool attempting = false;  // a handshake attempt is under way
  Nanos attemptStarted{0};
  bool lastMinuteHandshakeSent = false;

  PeerCounters counters;
};

}  // namespace hl::engine::dataplane
