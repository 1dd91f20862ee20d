// Handshake messages: initiating, answering, completing, and cookies under load.
#include <cstring>

#include "engine/dataplane/buffers.h"
#include "engine/dataplane/dataplane.h"
#include "engine/dataplane/wire.h"

namespace hl::engine::dataplane {
namespace {

// What a cookie is bound to: the sender's address and port.
struct SourceBytes {
  // The longest source is a 16-byte address with its two port bytes, which fills these 18 exactly;
  // view() shows only the part that sourceOf filled.
  std::array<uint8_t, 18> bytes{};
  size_t size = 0;
  Bytes view() const { return {bytes.data(), size}; }
};

// The port follows the address high byte first: port 51820 is 0xCA6C and is written as CA, 6C.
// With the port included, two hosts behind one address have different source bytes, so a cookie
// made for one does not fit the other.
SourceBytes sourceOf(const Endpoint& from) {
  SourceBytes out;
  std::memcpy(out.bytes.data(), from.address.bytes(), from.address.size());
  out.bytes[from.address.size()] = static_cast<uint8_t>(from.port >> 8);
  out.bytes[from.address.size() + 1] = static_cast<uint8_t>(from.port);
  out.size = from.address.size() + 2;
  return out;
}

// Writes the obfuscation header over the plain type and fills the random prefix.
void dress(uint8_t* datagram, size_t prefix, uint32_t header) {
  randomBytes({datagram, prefix});
  storeLe32(datagram + prefix, header);
}

}  // namespace

// Real time, for handshake time stamps and the last-handshake counters only; timers and session
// ages run on the now that callers pass in.
Nanos DataPlane::wallTime() const {
  if (options_.wallClock) return options_.wallClock();
  return std::chrono::duration_cast<Nanos>(
      std::chrono::system_clock::now().time_since_epoch());
}

// Does nothing while an attempt is running, so attemptStarted keeps the time of the attempt's
// first initiation. receiveResponse clears attempting once a session stands. Takes no lock itself,
// although it changes peer state that the receive paths change under mutex_: the caller must hold
// it.
void DataPlane::beginAttempt(Peer& peer, Nanos now, PendingHandshake& out) {
  if (peer.attempting || !identity_) return;
  peer.attempting = true;
  peer.attemptStarted = now;
  if (options_.handshakeEvent) options_.handshakeEvent(peer.publicKey, HandshakeEvent::kStarted);
  sendInitiation(peer, now, out);
}

void DataPlane::sendInitiation(Peer& peer, Nanos now, PendingHandshake& out) {
  // Armed before the checks below, so that an attempt that cannot send yet, for want of an
  // endpoint or usable keys, still has a deadline to try again.
  arm(peer.timers.retransmit, now + kRekeyTimeout + Nanos(randomBelow(kMaxRekeyJitter.count())));
  if (!identity_ || !peer.keys.usable || !peer.endpoint) return;
  // The new initiation replaces an unanswered one. Its index goes too, or a late response to the
  // old initiation would still find an entry.
  if (peer.handshake.stage == HandshakeState::Stage::kInitiationSent) {
    dropIndex(peer.handshake.localIndex);
  }
  const uint32_t index = newIndex(peer, nullptr);
  // The responder accepts only a time stamp after the last it took from this peer, so ours must
  // not fall back when the wall clock is set back.
  peer.lastSentTimestamp = laterOf(tai64n(wallTime()), peer.lastSentTimestamp);
  const size_t prefix = obfuscation_.s1;
  uint8_t* datagram = threadBuffers().handshake.data();
  // Written s1 bytes into the buffer, which leaves room for the prefix in front without moving the
  // message: with s1 = 15 it starts at byte 15.
  uint8_t* message = datagram + prefix;
  createInitiation(peer.handshake, *identity_, peer.keys, index, peer.lastSentTimestamp, message);
  storeLe32(message, effectiveHeader(obfuscation_, 1));  // MACs cover the header as sent
  peer.cookies.stamp({message, kInitiationSize}, now);
  // Stores the same header value again, so the MACs stay valid; the random prefix lies outside the
  // bytes they cover.
  dress(datagram, prefix, effectiveHeader(obfuscation_, 1));
  // Only describes what to send. The bytes stay in this thread's handshake buffer, so
  // flushHandshake must run on the same thread before another handshake message is built there.
  out = PendingHandshake{peer.endpoint, prefix + kInitiationSize, obfuscation_.jc,
                         obfuscation_.jmin, obfuscation_.jmax};
  peer.counters.txBytes += out.size;
  onAuthenticatedSent(peer, now);
}

// Run by receiveOther before it hands a message to another thread, so that one with a wrong MAC1
// costs no copy and no job. admitHandshake checks again, since accepting_ may have changed by
// then.
bool DataPlane::passesCheapChecks(Bytes message) const {
  std::lock_guard admission(admissionMutex_);
  return accepting_ && cookieChecker_.mac1Valid(message);
}

// True means go on with the key exchange. On false, out may still hold a cookie reply, which the
// caller must flush: that is the case of a valid MAC1 under load without a valid MAC2. A wrong
// MAC1 gets no answer at all.
bool DataPlane::admitHandshake(const Endpoint& from, Bytes message, Nanos now,
                               const Obfuscation& values, PendingHandshake& out) {
  std::lock_guard admission(admissionMutex_);
  if (!accepting_ || !cookieChecker_.mac1Valid(message)) return false;
  if (!underLoadLocked(now)) return true;
  const SourceBytes source = sourceOf(from);
  if (cookieChecker_.mac2Valid(message, source.view(), now)) {
    // The cookie proves the address; under load no address may take more than its share.
    return sourceLimiter_.take(from.address, now);
  }
  uint8_t* reply = threadBuffers().handshake.data();
  // Responses come through here too, so this relies on both kinds of message having their sender
  // index at the same offset.
  const uint32_t sender = loadLe32(message.data() + initiation::kSender);
  cookieChecker_.makeReply(message, sender, source.view(), now, reply);
  storeLe32(reply, effectiveHeader(values, 3));
  out = PendingHandshake{from, kCookieReplySize};
  return false;
}

// The two receivers only fill these locals; everything leaves after they have returned and
// released mutex_, so no output call runs under it. A reply left without an address makes
// flushHandshake do nothing.
void DataPlane::receiveHandshake(const Endpoint& from, const Classified& message,
                                 const Obfuscation& values) {
  const Nanos now = clock_.now();
  PendingHandshake reply;
  std::vector<TransportSend> sends;
  std::deque<std::vector<uint8_t>> staged;
  if (message.kind == MessageKind::kInitiation) {
    receiveInitiation(from, message.message, now, values, reply);
  } else {
    receiveResponse(from, message.message, now, values, reply, sends, staged);
  }
  flushHandshake(reply);
  sendAll(sends, staged);
}

// Gives back an index from newIndex that never got a session. An entry that has a keypair stays,
// so a live session cannot lose its index here.
void DataPlane::releaseReservedIndex(uint32_t index) {
  const auto entry = indices_.find(index);
  if (entry != indices_.end() && !entry->second.keypair) indices_.erase(entry);
}

// Works in three steps: find and check the peer under the lock, compute the response without it,
// then look the peer up again and install the session. The middle step is the costly one and would
// otherwise hold up every packet. No reference to the peer is kept across it, as configuration may
// remove the peer meanwhile.
void DataPlane::receiveInitiation(const Endpoint& from, Bytes message, Nanos now,
                                  const Obfuscation& admittedWith, PendingHandshake& out) {
  if (!admitHandshake(from, message, now, admittedWith, out)) return;
  std::shared_ptr<const LocalIdentity> identity;
  {
    std::lock_guard lock(mutex_);
    identity = identity_;
  }
  if (!identity) return;
  std::optional<ReceivedInitiation> received = openInitiation(*identity, message);
  if (!received) return;
  PublicKey key;
  key.bytes = received->remoteStatic;

  // Under the lock: the peer, its rate and the time stamp; an index for the response.
  RemoteKeys remote;
  uint64_t generation;
  uint32_t index;
  Obfuscation values;
  {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(key);
    if (it == peers_.end()) return;
    Peer& peer = *it->second;
    // Checked before finishInitiation, so a peer that initiates too often is turned away before
    // more cryptography is spent on it.
    if (peer.lastInitiationReceived &&
        now - *peer.lastInitiationReceived < kMinInitiationInterval) {
      return;
    }
    const std::optional<Tai64n> timestamp = finishInitiation(*received, peer.keys, message);
    if (!timestamp || !isAfter(*timestamp, peer.lastReceivedTimestamp)) return;  // replayed
    // Both are stored only after the time stamp has passed, so a forged or replayed initiation
    // cannot push the peer's next genuine one into the interval above.
    peer.lastReceivedTimestamp = *timestamp;
    peer.lastInitiationReceived = now;
    remote = peer.keys;
    generation = peer.generation;
    // Reserved without a keypair: transport messages naming it are skipped until installKeypair
    // fills the entry, and each way out before that must release it.
    index = newIndex(peer, nullptr);
    values = obfuscation_;
  }

  // Without the lock: the response's key exchanges.
  const size_t prefix = values.s2;
  uint8_t* datagram = threadBuffers().handshake.data();
  uint8_t* reply = datagram + prefix;
  HandshakeState state = received->state;
  const uint32_t remoteIndex = state.remoteIndex;
  const SessionKeys keys = createResponse(state, remote, index, reply);

  std::lock_guard lock(mutex_);
  const auto it = peers_.find(key);
  if (it == peers_.end() || it->second->generation != generation || obfuscation_ != values) {
    releaseReservedIndex(index);  // the peer, its keys or the wire changed meanwhile
    return;
  }
  Peer& peer = *it->second;
  // Both sides initiated at once. Ours is given up in favour of the session just derived, and its
  // index with it.
  if (peer.handshake.stage == HandshakeState::Stage::kInitiationSent) {
    dropIndex(peer.handshake.localIndex);
  }
  peer.handshake.clear();  // answered: nothing of it is kept
  storeLe32(reply, effectiveHeader(obfuscation_, 2));
  peer.cookies.stamp({reply, kResponseSize}, now);
  dress(datagram, prefix, effectiveHeader(obfuscation_, 2));
  installKeypair(peer, keys, false, index, remoteIndex, now);

  // The sender's address is adopted only now that the initiation has proved authentic and fresh.
  peer.endpoint = from;
  onAuthenticatedReceived(peer, now);
  onSessionDerived(peer, now);
  onAuthenticatedSent(peer, now);
  out = PendingHandshake{from, prefix + kResponseSize};
  peer.counters.rxBytes += message.size() + obfuscation_.s1;
  peer.counters.txBytes += out.size;
}

// Works on copies taken under the lock. If consumeResponse fails, the peer's own handshake is
// untouched and still waits, so a forged response cannot spoil the genuine one.
void DataPlane::receiveResponse(const Endpoint& from, Bytes message, Nanos now,
                                const Obfuscation& admittedWith, PendingHandshake& out,
                                std::vector<TransportSend>& sends,
                                std::deque<std::vector<uint8_t>>& staged) {
  if (!admitHandshake(from, message, now, admittedWith, out)) return;
  const uint32_t receiver = loadLe32(message.data() + response::kReceiver);
  std::shared_ptr<const LocalIdentity> identity;
  HandshakeState state;
  RemoteKeys remote;
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    const auto entry = indices_.find(receiver);
    if (entry == indices_.end() || entry->second.keypair) return;
    const Peer& peer = *entry->second.peer;
    if (!identity_ || peer.handshake.stage != HandshakeState::Stage::kInitiationSent ||
        peer.handshake.localIndex != receiver) {
      return;
    }
    identity = identity_;
    state = peer.handshake;
    remote = peer.keys;
    generation = peer.generation;
  }

  const uint32_t sender = loadLe32(message.data() + response::kSender);
  const std::optional<SessionKeys> keys = consumeResponse(state, *identity, remote, message);
  if (!keys) return;

  std::lock_guard lock(mutex_);
  // Still the initiation we answered to: not given up, replaced or forgotten meanwhile.
  const auto entry = indices_.find(receiver);
  if (entry == indices_.end() || entry->second.keypair) return;
  Peer& peer = *entry->second.peer;
  // The generation shows whether the peer changed while the lock was free; the index alone would
  // not.
  if (peer.generation != generation ||
      peer.handshake.stage != HandshakeState::Stage::kInitiationSent ||
      peer.handshake.localIndex != receiver) {
    return;
  }
  peer.handshake.clear();
  // The index chosen for the initiation stays and now leads to the session, since the responder
  // addresses its packets to it.
  installKeypair(peer, *keys, true, receiver, sender, now);
  peer.endpoint = from;
  peer.attempting = false;
  peer.timers.retransmit.reset();
  peer.lastMinuteHandshakeSent = false;
  peer.counters.rxBytes += message.size() + obfuscation_.s2;
  onAuthenticatedReceived(peer, now);
  onSessionDerived(peer, now);
  // The responder may use the session only once it hears from us: answer at once.
  sendStaged(peer, now, sends, staged);
}

// Needs mutex_ held, as receiveOther does. The index we sent as initiator or responder leads to
// the peer; a cookie that is accepted shows only in the MAC2 of the next message stamped.
void DataPlane::receiveCookieReply(Bytes message, Nanos now) {
  const auto entry = indices_.find(loadLe32(message.data() + cookie_reply::kReceiver));
  if (entry == indices_.end()) return;
  (void)entry->second.peer->cookies.consumeReply(message, now);
}

// Replaces the reserved index entry with one that has the keypair, then shifts the peer's three
// slots. As initiator with previous P, current C and next N, P and C are dropped, N becomes
// previous and the new one current; without N, C becomes previous. As responder only next changes,
// so sending stays on current.
std::shared_ptr<Keypair> DataPlane::installKeypair(Peer& peer, const SessionKeys& keys,
                                                   bool initiator, uint32_t localIndex,
                                                   uint32_t remoteIndex, Nanos now) {
  auto keypair = std::make_shared<Keypair>();
  keypair->send = keys.send;
  keypair->receive = keys.receive;
  keypair->created = now;
  keypair->initiator = initiator;
  keypair->localIndex = localIndex;
  keypair->remoteIndex = remoteIndex;
  indices_[localIndex] = IndexEntry{&peer, keypair};
  if (initiator) {
    // Confirmed at once: it becomes current; an unconfirmed next stays readable as previous.
    dropKeypair(peer.previous);
    if (peer.next) {
      peer.previous = std::move(peer.next);
      dropKeypair(peer.current);
    } else {
      peer.previous = std::move(peer.current);
    }
    peer.current = keypair;
  } else {
    dropKeypair(peer.next);  // waits for the initiator's first packet
    peer.next = keypair;
  }
  const Nanos wall = wallTime();
  peer.counters.lastHandshakeSec = wall.count() / 1'000'000'000;
  peer.counters.lastHandshakeNsec = wall.count() % 1'000'000'000;
  return keypair;
}

// A job for another thread gets its own copy of the bytes, because the buffer belongs to this
// thread and is reused for its next handshake message.
void DataPlane::flushHandshake(const PendingHandshake& pending) {
  if (!pending.to) return;
  const Bytes datagram(threadBuffers().handshake.data(), pending.size);
  if (pending.junkCount > 0 && options_.handOff) {
    // The junk leaves from the handshake thread, not from the one carrying packets.
    (void)options_.handOff(HandshakeJob{HandshakeJob::Kind::kSend,
                                        *pending.to,
                                        {datagram.begin(), datagram.end()},
                                        pending.junkCount,
                                        pending.junkMin,
                                        pending.junkMax});
    return;
  }
  sendWithJunk(*pending.to, datagram, pending.junkCount, pending.junkMin, pending.junkMax);
}

void DataPlane::sendWithJunk(const Endpoint& to, Bytes datagram, uint16_t junkCount,
                             uint16_t junkMin, uint16_t junkMax) {
  // The junk is made in the transport buffer because the datagram itself may still lie in the
  // handshake buffer.
  uint8_t* junk = threadBuffers().transport.data();
  for (uint16_t i = 0; i < junkCount; ++i) {
    // Both ends are included: with 40 and 70, randomBelow(31) gives 0 to 30 and so 40 to 70 bytes.
    // junkMax must not be below junkMin.
    const size_t size = junkMin + randomBelow(junkMax - junkMin + 1u);
    randomBytes({junk, size});
    output_.sendDatagram(to, {junk, size});
  }
  output_.sendDatagram(to, datagram);
}

}  // namespace hl::engine::dataplane
