// Transport messages: counters, padding, encryption outside the lock, the replay window, the
// source check of decrypted packets and the promotion of a confirmed session.
#include <cstring>

#include "engine/dataplane/buffers.h"
#include "engine/dataplane/dataplane.h"
#include "engine/dataplane/ip_packet.h"
#include "engine/dataplane/wire.h"

namespace hl::engine::dataplane {
namespace {

// Padding to a multiple of 16 hides exact lengths; it never makes a packet exceed the MTU.
size_t paddedLength(size_t length, uint32_t mtu) {
  // Rounds up to the next multiple of 16: 21 + 15 = 36, and clearing the low four bits gives 32.
  const size_t padded = (length + 15) & ~size_t{15};
  // With an MTU of 1420, a length of 1410 would round to 1424 and is held to 1420. A packet
  // already over the MTU, say 1500, keeps its length and gets no padding.
  return padded <= mtu || length > mtu ? std::max(length, std::min<size_t>(padded, mtu)) : mtu;
}

}  // namespace

// Collects what sendTransport needs later without the peer: a shared hold on the keypair, a
// counter, the endpoint and the header. Gives nothing without a live session or a known endpoint,
// or once the counters are used up.
std::optional<DataPlane::TransportSend> DataPlane::reserveSend(Peer& peer, Nanos now,
                                                               size_t plainSize) {
  const std::shared_ptr<Keypair>& keypair = peer.current;
  if (!keypair || keypair->expired(now) || !peer.endpoint) return std::nullopt;
  // Each message must get its own counter, because it is the nonce in aeadSeal; a counter taken
  // here is spent even if nothing is sent with it.
  const uint64_t counter = keypair->sendCounter.fetch_add(1);
  if (counter >= kRejectAfterMessages) return std::nullopt;
  onAuthenticatedSent(peer, now);
  peer.counters.txBytes += kMinTransportSize + paddedLength(plainSize, mtu_.load());
  return TransportSend{keypair, counter, *peer.endpoint, effectiveHeader(obfuscation_, 4)};
}

void DataPlane::sendTransport(TransportSend send, Bytes plain) {
  const size_t padded = std::min(paddedLength(plain.size(), mtu_.load()),
                                 ThreadBuffers::kSize - kMinTransportSize);
  // Only a packet too large for the thread's buffer gets here, as paddedLength never returns less
  // than the length.
  if (plain.size() > padded) return;
  const size_t size = kMinTransportSize + padded;
  const MutableBytes space = output_.datagramSpace(size);
  // An output that gives no room, or too little, gets the message from the thread's own buffer.
  const bool inOutputSpace = space.size() >= size;
  uint8_t* out = inOutputSpace ? space.data() : threadBuffers().transport.data();
  storeLe32(out, send.header);
  storeLe32(out + transport::kReceiver, send.keypair->remoteIndex);
  storeLe64(out + transport::kCounter, send.counter);
  uint8_t* payload = out + transport::kPayload;
  if (!plain.empty()) std::memcpy(payload, plain.data(), plain.size());
  // The buffer may hold bytes of an earlier message, which would otherwise be sealed and sent as
  // padding.
  std::memset(payload + plain.size(), 0, padded - plain.size());
  aeadSeal(send.keypair->send, send.counter, {payload, padded}, {}, payload);
  output_.sendDatagram(send.to, {out, size});
}

// Takes a message already opened into `plain` and returns true only if that is a packet to
// deliver. False can also mean a keepalive, whose effects on session, endpoint and timers stand.
bool DataPlane::acceptTransport(const Endpoint& from, Bytes message,
                                const std::shared_ptr<Keypair>& keypair, Bytes plain, Nanos now,
                                PendingHandshake& handshake, std::vector<TransportSend>& sends,
                                std::deque<std::vector<uint8_t>>& staged) {
  const auto entry = indices_.find(keypair->localIndex);
  if (entry == indices_.end() || entry->second.keypair != keypair) return false;  // replaced
  const uint64_t counter = loadLe64(message.data() + transport::kCounter);
  if (!keypair->window.accept(counter)) return false;
  Peer& peer = *entry->second.peer;
  if (peer.next == keypair) {
    // The initiator used the session we answered with: it is confirmed.
    dropKeypair(peer.previous);
    // Current moves to previous before next replaces it, so messages still under way on the old
    // session can be opened.
    peer.previous = std::move(peer.current);
    peer.current = std::move(peer.next);
    peer.attempting = false;
    peer.timers.retransmit.reset();
    if (!peer.staged.empty()) sendStaged(peer, now, sends, staged);
  }
  // Set before the packet's source is checked, so an authentic keepalive moves the endpoint too.
  peer.endpoint = from;
  peer.counters.rxBytes += message.size();
  onAuthenticatedReceived(peer, now);
  // Only the side that initiated the session renews it here, and the flag stops later messages
  // from starting the attempt again. With the three minutes, ten and five seconds the tests
  // expect, this begins at 165 s.
  const std::shared_ptr<Keypair>& current = peer.current;
  if (current && current->initiator && !peer.lastMinuteHandshakeSent &&
      now - current->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    peer.lastMinuteHandshakeSent = true;
    beginAttempt(peer, now, handshake);
  }
  if (plain.empty()) return false;  // a keepalive
  const std::optional<IpView> ip = parseIp(plain);
  if (!ip) return false;
  // The source must route back to this same peer, so one peer cannot send under another's address.
  const auto owner = routes_.lookup(ip->source, ip->addressSize);
  if (!owner || routeTargets_[*owner] != &peer) return false;
  onDataReceived(peer, now);
  return true;
}

void DataPlane::sendStaged(Peer& peer, Nanos now, std::vector<TransportSend>& sends,
                           std::deque<std::vector<uint8_t>>& staged) {
  // The swap hands the caller the queue, and whatever `staged` held goes to the peer, so it should
  // come in empty. sendAll later pairs sends and packets by index.
  staged.swap(peer.staged);
  const size_t count = std::max<size_t>(staged.size(), 1);  // at least a keepalive
  for (size_t i = 0; i < count; ++i) {
    std::optional<TransportSend> send = reserveSend(peer, now, i < staged.size() ? staged[i].size() : 0);
    if (!send) break;
    if (i < staged.size()) onDataSent(peer, now);
    sends.push_back(std::move(*send));
  }
}

void DataPlane::sendAll(const std::vector<TransportSend>& sends,
                        const std::deque<std::vector<uint8_t>>& staged) {
  for (size_t i = 0; i < sends.size(); ++i) {
    sendTransport(sends[i], i < staged.size() ? Bytes(staged[i]) : Bytes());
  }
}

}  // namespace hl::engine::dataplane
