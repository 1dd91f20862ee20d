// The timer events of a peer and what happens when they fire.
#include <algorithm>

#include "engine/dataplane/dataplane.h"

namespace hl::engine::dataplane {
namespace {

bool due(const std::optional<Nanos>& at, Nanos now) { return at && *at <= now; }

void earliest(std::optional<Nanos>& best, const std::optional<Nanos>& at) {
  if (at && (!best || *at < *best)) best = at;
}

// Gives the earliest of the peer's five timers, or nullopt when none is armed.
std::optional<Nanos> nextOf(const PeerTimers& timers) {
  std::optional<Nanos> best;
  for (const auto* at : {&timers.retransmit, &timers.sendKeepalive, &timers.newHandshake,
                         &timers.persistentKeepalive, &timers.zeroKeys}) {
    earliest(best, *at);
  }
  return best;
}

}  // namespace

void DataPlane::onDataSent(Peer& peer, Nanos now) {
  // An armed timer is left alone, so the wait counts from the first data packet since the peer was
  // last heard. Re-arming on each packet would let a steady sender put the new handshake off for
  // good.
  if (!peer.timers.newHandshake) arm(peer.timers.newHandshake, now + kKeepaliveTimeout + kRekeyTimeout);
}

void DataPlane::onAuthenticatedSent(Peer& peer, Nanos now) {
  // Whatever was just sent already tells the peer we are alive, so the pending keepalive is no
  // longer needed.
  peer.timers.sendKeepalive.reset();
  if (peer.persistentKeepalive) {
    arm(peer.timers.persistentKeepalive, now + std::chrono::seconds(peer.persistentKeepalive));
  }
}

void DataPlane::onAuthenticatedReceived(Peer& peer, Nanos now) {
  peer.timers.newHandshake.reset();
  if (peer.persistentKeepalive) {
    arm(peer.timers.persistentKeepalive, now + std::chrono::seconds(peer.persistentKeepalive));
  }
}

void DataPlane::onDataReceived(Peer& peer, Nanos now) {
  if (!peer.timers.sendKeepalive) arm(peer.timers.sendKeepalive, now + kKeepaliveTimeout);
}

void DataPlane::onSessionDerived(Peer& peer, Nanos now) {
  if (options_.handshakeEvent) options_.handshakeEvent(peer.publicKey, HandshakeEvent::kCompleted);
  arm(peer.timers.zeroKeys, now + 3 * kRejectAfterTime);
}

void DataPlane::arm(std::optional<Nanos>& timer, Nanos at) {
  timer = at;
  // With 5 s awaited, arming 10 s returns here, while arming 3 s lowers the awaited deadline and
  // signals. Clearing a timer signals nobody: the waiter then wakes early and runTimers finds
  // nothing due. On the path from runTimers the callback runs with mutex_ held, the lock
  // nextDeadline takes.
  if (awaitedDeadline_ && *awaitedDeadline_ <= at) return;
  awaitedDeadline_ = at;
  if (options_.timersMoved) options_.timersMoved();
}

std::optional<Nanos> DataPlane::nextDeadline() {
  std::lock_guard lock(mutex_);
  std::optional<Nanos> best;
  for (const auto& [key, peer] : peers_) earliest(best, nextOf(peer->timers));
  // Remembers what the caller will sleep until, for arm to compare with; nullopt makes the next
  // arm signal.
  awaitedDeadline_ = best;
  return best;
}

void DataPlane::runTimers() {
  const Nanos now = clock_.now();
  std::vector<PublicKey> duePeers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, peer] : peers_) {
      if (due(nextOf(peer->timers), now)) duePeers.push_back(key);
    }
  }
  // The lock is taken afresh for each peer and released before sending. A peer may be gone by
  // then, hence the second lookup by key.
  for (const PublicKey& key : duePeers) {
    PendingHandshake handshake;
    std::optional<TransportSend> keepalive;
    {
      std::lock_guard lock(mutex_);
      const auto it = peers_.find(key);
      if (it == peers_.end()) continue;
      runPeerTimers(*it->second, now, handshake, keepalive);
    }
    if (keepalive) sendTransport(*keepalive, {});
    flushHandshake(handshake);
  }
}

void DataPlane::giveUpAttempt(Peer& peer) {
  if (options_.handshakeEvent) options_.handshakeEvent(peer.publicKey, HandshakeEvent::kGivenUp);
  peer.attempting = false;
  peer.staged.clear();
  // A response that arrives after this finds neither the index nor the secrets it would need.
  if (peer.handshake.stage == HandshakeState::Stage::kInitiationSent) {
    dropIndex(peer.handshake.localIndex);
  }
  peer.handshake.clear();
}

void DataPlane::runPeerTimers(Peer& peer, Nanos now, PendingHandshake& handshake,
                              std::optional<TransportSend>& keepalive) {
  PeerTimers& timers = peer.timers;
  if (due(timers.zeroKeys, now)) {
    timers.zeroKeys.reset();
    forgetSessions(peer);
  }
  if (due(timers.retransmit, now)) {
    timers.retransmit.reset();
    // Measured from the start of the attempt, not from the last initiation, so retries cannot
    // prolong it.
    if (now - peer.attemptStarted >= kRekeyAttemptTime) {
      giveUpAttempt(peer);  // the next packet starts over
    } else {
      sendInitiation(peer, now, handshake);
    }
  }
  if (due(timers.newHandshake, now)) {
    timers.newHandshake.reset();
    beginAttempt(peer, now, handshake);
  }
  const bool keepaliveDue = due(timers.sendKeepalive, now);
  const bool persistentDue = due(timers.persistentKeepalive, now);
  // Both timers are cleared before reserveSend, which re-arms the persistent one through
  // onAuthenticatedSent; clearing afterwards would lose that new deadline. One keepalive serves
  // both.
  if (keepaliveDue) timers.sendKeepalive.reset();
  if (persistentDue) timers.persistentKeepalive.reset();
  if (keepaliveDue || persistentDue) {
    keepalive = reserveSend(peer, now, 0);
    // Without a usable session no keepalive can go out, so a handshake is begun instead.
    if (!keepalive) beginAttempt(peer, now, handshake);
  }
}

}  // namespace hl::engine::dataplane
