#include "engine/dataplane/dataplane.h"

#include "engine/dataplane/ip_packet.h"
#include "engine/dataplane/wire.h"

namespace hl::engine::dataplane {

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
    const auto target = routes_.lookup(ip->destination, ip->addressSize);
    if (!target) return;
    Peer& peer = *routeTargets_[*target];
    send = reserveSend(peer, now, ipPacket.size());
    if (!send) {
      if (peer.staged.size() >= kMaxStagedPackets) peer.staged.pop_front();
      peer.staged.emplace_back(ipPacket.begin(), ipPacket.end());
      beginAttempt(peer, now, handshake);
    } else {
      onDataSent(peer, now);
      const Keypair& keypair = *send->keypair;
      if (keypair.sendCounter.load() >= kRekeyAfterMessages ||
          (keypair.initiator && now - keypair.created >= kRekeyAfterTime)) {
        beginAttempt(peer, now, handshake);
      }
    }
  }
  if (send) sendTransport(*send, ipPacket);
  flushHandshake(handshake);
}

void DataPlane::receiveDatagram(const Endpoint& from, Bytes datagram) {
  Obfuscation values;
  {
    std::lock_guard lock(mutex_);
    values = obfuscation_;
  }
  const std::optional<Classified> message = classify(datagram, values);
  if (!message) return;
  const Nanos now = clock_.now();
  switch (message->kind) {
    case MessageKind::kTransport: receiveTransport(from, message->message, now); return;
    case MessageKind::kInitiation: {
      PendingHandshake reply;
      {
        std::lock_guard lock(mutex_);
        receiveInitiation(from, message->message, now, reply);
      }
      flushHandshake(reply);
      return;
    }
    case MessageKind::kResponse: {
      std::vector<TransportSend> sends;
      std::deque<std::vector<uint8_t>> staged;
      PendingHandshake reply;
      {
        std::lock_guard lock(mutex_);
        if (admitHandshake(from, message->message, now, reply)) {
          receiveResponse(from, message->message, now, sends, staged);
        }
      }
      flushHandshake(reply);
      sendAll(sends, staged);
      return;
    }
    case MessageKind::kCookieReply: {
      std::lock_guard lock(mutex_);
      receiveCookieReply(message->message, now);
      return;
    }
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
  if (it == peers_.end()) return std::nullopt;
  return it->second->endpoint;
}

uint32_t DataPlane::newIndex(Peer& peer, std::shared_ptr<Keypair> keypair) {
  uint32_t index;
  do {
    randomBytes({reinterpret_cast<uint8_t*>(&index), sizeof index});
  } while (index == 0 || indices_.contains(index));
  indices_.emplace(index, IndexEntry{&peer, std::move(keypair)});
  return index;
}

void DataPlane::dropIndex(uint32_t index) {
  if (index != 0) indices_.erase(index);
}

void DataPlane::dropKeypair(std::shared_ptr<Keypair>& keypair) {
  if (!keypair) return;
  dropIndex(keypair->localIndex);
  keypair.reset();
}

bool DataPlane::underLoad(Nanos now) {
  if (now - loadWindowStart_ >= std::chrono::seconds(1)) {
    loadWindowStart_ = now;
    loadCount_ = 0;
  }
  return ++loadCount_ > options_.handshakesPerSecondUnderLoad;
}

}  // namespace hl::engine::dataplane
