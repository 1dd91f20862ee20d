// Received datagrams: transport messages in runs, whose sessions are looked up under one taking of
// the lock, opened in place without it, and accepted under one more; everything else one by one.
#include <cstring>

#include "base/per_thread.h"
#include "engine/dataplane/buffers.h"
#include "engine/dataplane/dataplane.h"
#include "engine/dataplane/ip_packet.h"
#include "engine/dataplane/wire.h"

namespace hl::engine::dataplane {

// What a run of transport messages needs on its way; kept per thread with its capacity, so that
// a run allocates nothing once the thread has seen one as long.
struct DataPlane::Opening {
  const Endpoint* from;
  MutableBytes message;  // the message, without the datagram's prefix
  std::shared_ptr<Keypair> keypair;
  bool opened = false;
};

struct DataPlane::ReceiveScratch {
  std::vector<Opening> openings;
  std::vector<TransportSend> sends;
  std::deque<std::vector<uint8_t>> staged;
  std::vector<Bytes> deliveries;

  void clear() {
    openings.clear();
    sends.clear();
    staged.clear();
    deliveries.clear();
  }
};

DataPlane::ReceiveScratch& DataPlane::receiveScratch() {
  static PerThread<ReceiveScratch> scratch;
  return scratch.get();
}

void DataPlane::receiveDatagram(const Endpoint& from, Bytes datagram) {
  // Copied: transport messages are opened where they lie.
  if (datagram.size() > ThreadBuffers::kSize) return;
  uint8_t* space = threadBuffers().received.data();
  if (!datagram.empty()) std::memcpy(space, datagram.data(), datagram.size());
  const ReceivedDatagram one{from, {space, datagram.size()}};
  receiveDatagrams({&one, 1});
}

void DataPlane::receiveDatagrams(std::span<const ReceivedDatagram> datagrams) {
  ReceiveScratch& scratch = receiveScratch();
  size_t next = 0;
  while (next < datagrams.size()) {
    next = lookUpTransportRun(datagrams, next, scratch);
    if (!scratch.openings.empty()) finishTransportRun(scratch);
    scratch.clear();
    if (next < datagrams.size()) receiveOther(datagrams[next++]);
  }
}

size_t DataPlane::lookUpTransportRun(std::span<const ReceivedDatagram> datagrams, size_t first,
                                     ReceiveScratch& scratch) {
  std::lock_guard lock(mutex_);
  size_t i = first;
  for (; i < datagrams.size(); ++i) {
    const ReceivedDatagram& datagram = datagrams[i];
    const std::optional<Classified> message = classify(datagram.bytes, obfuscation_);
    if (!message) continue;  // junk, or nothing at all
    if (message->kind != MessageKind::kTransport) break;
    const auto entry = indices_.find(loadLe32(message->message.data() + transport::kReceiver));
    if (entry == indices_.end() || !entry->second.keypair) continue;
    const size_t offset = static_cast<size_t>(message->message.data() - datagram.bytes.data());
    scratch.openings.push_back({&datagram.from, datagram.bytes.subspan(offset),
                                entry->second.keypair});
  }
  return i;
}

void DataPlane::finishTransportRun(ReceiveScratch& scratch) {
  const Nanos now = clock_.now();
  for (Opening& opening : scratch.openings) open(opening, now);
  // The handshake buffer and the staged packets' pairing with their sends hold one event's
  // worth: a packet that starts a handshake or sends staged packets ends a taking of the lock.
  size_t next = 0;
  while (next < scratch.openings.size()) {
    PendingHandshake handshake;
    {
      std::lock_guard lock(mutex_);
      while (next < scratch.openings.size() && !handshake.to && scratch.sends.empty()) {
        acceptOpened(scratch.openings[next++], now, handshake, scratch);
      }
    }
    for (const Bytes packet : scratch.deliveries) output_.deliverPacket(packet);
    sendAll(scratch.sends, scratch.staged);
    flushHandshake(handshake);
    scratch.deliveries.clear();
    scratch.sends.clear();
    scratch.staged.clear();
  }
}

void DataPlane::open(Opening& opening, Nanos now) {
  const uint64_t counter = loadLe64(opening.message.data() + transport::kCounter);
  if (opening.keypair->expired(now) || counter >= kRejectAfterMessages) return;
  const MutableBytes sealed = opening.message.subspan(transport::kPayload);
  opening.opened = aeadOpen(opening.keypair->receive, counter, sealed, {}, sealed.data());
}

void DataPlane::acceptOpened(const Opening& opening, Nanos now,
                             PendingHandshake& handshake, ReceiveScratch& scratch) {
  if (!opening.opened) return;
  const Bytes plain =
      opening.message.subspan(transport::kPayload, opening.message.size() - kMinTransportSize);
  if (acceptTransport(*opening.from, opening.message, opening.keypair, plain, now, handshake,
                      scratch.sends, scratch.staged)) {
    scratch.deliveries.push_back(plain.first(parseIp(plain)->length));
  }
}

void DataPlane::receiveOther(const ReceivedDatagram& datagram) {
  Obfuscation values;
  {
    std::lock_guard lock(mutex_);
    values = obfuscation_;
  }
  const std::optional<Classified> message = classify(datagram.bytes, values);
  if (!message) return;
  switch (message->kind) {
    case MessageKind::kTransport:
      return;  // the values changed since the run was classified: lost, like any datagram
    case MessageKind::kCookieReply: {
      std::lock_guard lock(mutex_);
      receiveCookieReply(message->message, clock_.now());
      return;
    }
    case MessageKind::kInitiation:
    case MessageKind::kResponse:
      if (!passesCheapChecks(message->message)) return;
      if (options_.handOff) {
        (void)options_.handOff(HandshakeJob{HandshakeJob::Kind::kReceived, datagram.from,
                                            {datagram.bytes.begin(), datagram.bytes.end()}});
        return;
      }
      receiveHandshake(datagram.from, *message, values);
      return;
  }
}

}  // namespace hl::engine::dataplane
