/*
 * Computes and checks the two MACs that end a handshake message, and seals and opens cookie
 * replies. Both sides derive the same two keys from the responder's public key, so setLocal and
 * setRemote come before anything else. The checker stores nothing per sender: it recomputes a
 * cookie from its current secret and the source address. A jar must stamp a message before it can
 * consume a reply, since the reply is bound to that message's MAC1.
 */
#include "engine/dataplane/cookie.h"

#include <cstring>
#include <string_view>

#include "engine/dataplane/wire.h"

namespace hl::engine::dataplane {
namespace {

Bytes label(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// These four need at least 32 bytes. In a 100-byte message MAC1 covers bytes 0 to 67 and sits at
// 68, and MAC2 covers 0 to 83 and sits at 84.
Bytes beforeMac1(Bytes message) { return message.first(message.size() - 2 * kMacSize); }
Bytes beforeMac2(Bytes message) { return message.first(message.size() - kMacSize); }
Bytes mac1Of(Bytes message) { return message.subspan(message.size() - 2 * kMacSize, kMacSize); }
Bytes mac2Of(Bytes message) { return message.last(kMacSize); }

}  // namespace

void CookieChecker::setLocal(const PublicBytes& localPublic) {
  mac1Key_ = hash({label("mac1----"), localPublic});
  cookieKey_ = hash({label("cookie--"), localPublic});
}

bool CookieChecker::mac1Valid(Bytes message) const {
  if (message.size() < 2 * kMacSize) return false;
  return equalConstantTime(mac(mac1Key_, beforeMac1(message)), mac1Of(message));
}

Mac CookieChecker::cookieFor(Bytes sourceAddress, Nanos now) {
  // A new secret invalidates every cookie made from the old one. The flag forces the first draw,
  // whatever the clock reads.
  if (!haveSecret_ || now - secretBorn_ >= kCookieLifetime) {
    randomBytes({secret_.data(), secret_.size()});
    secretBorn_ = now;
    haveSecret_ = true;
  }
  return mac(secret_.view(), sourceAddress);
}

bool CookieChecker::mac2Valid(Bytes message, Bytes sourceAddress, Nanos now) {
  if (message.size() < 2 * kMacSize) return false;
  const Mac cookie = cookieFor(sourceAddress, now);
  return equalConstantTime(mac(cookie, beforeMac2(message)), mac2Of(message));
}

void CookieChecker::makeReply(Bytes message, uint32_t receiverIndex, Bytes sourceAddress,
                              Nanos now, uint8_t* reply) {
  const Mac cookie = cookieFor(sourceAddress, now);
  storeLe32(reply, 3);
  storeLe32(reply + cookie_reply::kReceiver, receiverIndex);
  randomBytes({reply + cookie_reply::kNonce, kXNonceSize});
  // The message's MAC1 is the additional data, so the reply opens only for a sender that still
  // holds that MAC1.
  xaeadSeal(cookieKey_, reply + cookie_reply::kNonce, cookie, mac1Of(message),
            reply + cookie_reply::kCookie);
}

void CookieJar::setRemote(const PublicBytes& remotePublic) {
  mac1Key_ = hash({label("mac1----"), remotePublic});
  cookieKey_ = hash({label("cookie--"), remotePublic});
  // A cookie from the previous remote key means nothing to the new one.
  haveCookie_ = false;
  haveLastMac1_ = false;
}

void CookieJar::stamp(MutableBytes message, Nanos now) {
  // MAC1 has to be in place first, because MAC2 covers it.
  const Mac mac1 = mac(mac1Key_, beforeMac1(message));
  std::memcpy(message.data() + message.size() - 2 * kMacSize, mac1.data(), kMacSize);
  lastMac1_ = mac1;
  haveLastMac1_ = true;
  uint8_t* mac2 = message.data() + message.size() - kMacSize;
  if (haveCookie_ && now - cookieReceived_ < kCookieLifetime) {
    const Mac value = mac(cookie_, beforeMac2(message));
    std::memcpy(mac2, value.data(), kMacSize);
  } else {
    // Also erases a MAC2 left in the buffer by an earlier stamp.
    std::memset(mac2, 0, kMacSize);
  }
}

bool CookieJar::consumeReply(Bytes reply, Nanos now) {
  if (!haveLastMac1_ || reply.size() != kCookieReplySize) return false;
  // Opened into a local, so a reply that fails leaves the current cookie in use.
  Mac cookie;
  if (!xaeadOpen(cookieKey_, reply.data() + cookie_reply::kNonce,
                 reply.subspan(cookie_reply::kCookie), lastMac1_, cookie.data())) {
    return false;
  }
  cookie_ = cookie;
  cookieReceived_ = now;
  haveCookie_ = true;
  return true;
}

}  // namespace hl::engine::dataplane
