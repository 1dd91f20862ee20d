/*
 * Carries outgoing IP packets to a peer's session, runs handshake work that was handed off,
 * answers queries about peers and manages the receive indices. A packet is routed by its
 * destination, then either gets a counter in the current session or waits in the peer's queue
 * while a handshake starts. Decisions and changes of state happen under mutex_; encryption and
 * calls to the output follow once it is released, using what was copied or reserved under it.
 */
#include "engine/dataplane/dataplane.h"

#include "engine/dataplane/ip_packet.h"
#include "engine/dataplane/wire.h"

namespace hl::engine::dataplane {

// The clock and the output are kept by reference, so both must outlive this object.
DataPlane::DataPlane(Clock& clock, DataPlaneOutput& output, DataPlaneOptions options)
    : clock_(clock), output_(output), options_(std::move(options)) {}

DataPlane::~DataPlane() = default;

void DataPlane::sendPacket(Bytes ipPacket) {
  const std::optional<IpView> ip = parseIp(ipPacket);
  if (!ip) return;
  const Nanos now = clock_.now();
  PendingHandshake handshake;
  std::optional<TransportSend> send;
  {
    std::lock_guard lock(mutex_);
    // The table gives a position in routeTargets_, not a peer. Packets that do not parse or have
    // no route are dropped silently.
    const auto target = routes_.lookup(ip->destination, ip->addressSize);
    if (!target) return;
    Peer& peer = *routeTargets_[*target];
    // The counter is taken under the lock, so that two threads sending to one peer cannot encrypt
    // under the same nonce.
    send = reserveSend(peer, now, ipPacket.size());
    if (!send) {
      // A full queue loses its oldest packet, so the newest ones wait for the session.
      if (peer.staged.size() >= kMaxStagedPackets) peer.staged.pop_front();
      peer.staged.emplace_back(ipPacket.begin(), ipPacket.end());
      beginAttempt(peer, now, handshake);
    } else {
      onDataSent(peer, now);
      const Keypair& keypair = *send->keypair;
      // The packet still goes out on this session while its replacement is negotiated. Age counts
      // only for the side that initiated, which keeps both ends from starting a handshake at the
      // same moment; the message count applies to either side.
      if (keypair.sendCounter.load() >= kRekeyAfterMessages ||
          (keypair.initiator && now - keypair.created >= kRekeyAfterTime)) {
        beginAttempt(peer, now, handshake);
      }
    }
  }
  // The shared pointer in `send` keeps the keypair alive even if another thread drops it from the
  // peer meanwhile.
  if (send) sendTransport(std::move(*send), ipPacket);
  flushHandshake(handshake);
}

void DataPlane::runHandshakeJob(const HandshakeJob& job) {
  if (job.kind == HandshakeJob::Kind::kSend) {
    sendWithJunk(job.endpoint, job.datagram, job.junkCount, job.junkMin, job.junkMax);
    return;
  }
  Obfuscation values;
  {
    std::lock_guard lock(mutex_);
    values = obfuscation_;
  }
  // Classified again: the values may have changed while the job waited.
  const std::optional<Classified> message = classify(job.datagram, values);
  // Other kinds, and datagrams that no longer classify, are dropped here.
  if (message &&
      (message->kind == MessageKind::kInitiation || message->kind == MessageKind::kResponse)) {
    receiveHandshake(job.endpoint, *message, values);
  }
}

std::optional<PeerCounters> DataPlane::counters(const PublicKey& key) const {
  std::lock_guard lock(mutex_);
  const auto it = peers_.find(key);
  if (it == peers_.end()) return std::nullopt;
  return it->second->counters;
}

std::optional<Endpoint> DataPlane::endpointOf(const PublicKey& key) const {
  std::lock_guard lock(mutex_);
  const auto it = peers_.find(key);
  // An empty result means either an unknown peer or a known one without an endpoint.
  if (it == peers_.end()) return std::nullopt;
  return it->second->endpoint;
}

uint32_t DataPlane::randomIndex() const {
  if (options_.indexSource) return options_.indexSource();
  uint32_t index;
  randomBytes({reinterpret_cast<uint8_t*>(&index), sizeof index});
  return index;
}

// Needs mutex_ held. The entry stores a plain pointer to the peer, so it must be removed before
// the peer is destroyed.
uint32_t DataPlane::newIndex(Peer& peer, std::shared_ptr<Keypair> keypair) {
  // Our index is what the peer's transport messages carry at offset 4; equal to a header, it
  // would make one of them of a handshake's length (s1 or s2 of 4) look like that handshake.
  const auto isHeader = [this](uint32_t index) {
    for (int kind = 1; kind <= 4; ++kind) {
      if (effectiveHeader(obfuscation_, kind) == index) return true;
    }
    return false;
  };
  uint32_t index;
  do {
    // Drawn again until it is free. Zero is never given out, because dropIndex takes it to mean
    // that there is no index.
    index = randomIndex();
  } while (index == 0 || isHeader(index) || indices_.contains(index));
  indices_.emplace(index, IndexEntry{&peer, std::move(keypair)});
  return index;
}

void DataPlane::dropIndex(uint32_t index) {
  if (index != 0) indices_.erase(index);
}

// Clears the caller's own pointer; a thread still encrypting with the keypair holds its own
// reference.
void DataPlane::dropKeypair(std::shared_ptr<Keypair>& keypair) {
  if (!keypair) return;
  dropIndex(keypair->localIndex);
  keypair.reset();
}

// Needs admissionMutex_ held, and counts the message it is asked about. A window opens with the
// first message at least a second after the last one opened: with a limit of 1000, the 1001st
// message in it is the first to get true.
bool DataPlane::underLoadLocked(Nanos now) {
  if (now - loadWindowStart_ >= std::chrono::seconds(1)) {
    loadWindowStart_ = now;
    loadCount_ = 0;
  }
  return ++loadCount_ > options_.handshakesPerSecondUnderLoad;
}

}  // namespace hl::engine::dataplane
