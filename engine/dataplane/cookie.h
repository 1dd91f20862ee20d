// MAC1, MAC2 and cookie replies. The responder (CookieChecker) checks MAC1 on every handshake
// message and, under load, demands a MAC2 made with a cookie bound to the sender's address; the
// initiator (CookieJar, one per peer) stamps its messages and keeps the last cookie it was given.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"
#include "engine/dataplane/crypto.h"
#include "engine/dataplane/noise.h"

namespace hl::engine::dataplane {

inline constexpr Nanos kCookieLifetime = std::chrono::seconds(120);

class CookieChecker {
 public:
  void setLocal(const PublicBytes& localPublic);
  // `message` is a whole initiation or response; MAC1 and MAC2 are its last 32 bytes.
  bool mac1Valid(Bytes message) const;
  bool mac2Valid(Bytes message, Bytes sourceAddress, Nanos now);
  // A cookie reply (64 bytes) to `message`, sent back to `sourceAddress`.
  void makeReply(Bytes message, uint32_t receiverIndex, Bytes sourceAddress, Nanos now,
                 uint8_t* reply);

 private:
  Mac cookieFor(Bytes sourceAddress, Nanos now);

  Hash mac1Key_{};
  Hash cookieKey_{};
  Secret secret_;  // changes every two minutes so that cookies expire
  Nanos secretBorn_{0};
  bool haveSecret_ = false;
};

class CookieJar {
 public:
  void setRemote(const PublicBytes& remotePublic);
  // Writes MAC1 and, while a cookie is fresh, MAC2 into the last 32 bytes of `message`.
  void stamp(MutableBytes message, Nanos now);
  // Takes the cookie of a reply to the last stamped message; false when it does not open.
  bool consumeReply(Bytes reply, Nanos now);

 private:
  Hash mac1Key_{};
  Hash cookieKey_{};
  Mac lastMac1_{};
  bool haveLastMac1_ = false;
  Mac cookie_{};
  Nanos cookieReceived_{0};
  bool haveCookie_ = false;
};

}  // namespace hl::engine::dataplane
