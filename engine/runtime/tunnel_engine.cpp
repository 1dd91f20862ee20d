#include "engine/runtime/tunnel_engine.h"


#include "base/base64.h"
#include "base/per_thread.h"
#include "base/task.h"
#include "engine/uapi_server.h"

namespace hl::engine {
namespace {

// The batch that datagrams made on this thread go into; null where they leave at once.
thread_local OutgoingBatch* gathering = nullptr;
// The batch that packets opened on this thread go into; null where they are written at once.
thread_local DeliveryBatch* delivering = nullptr;

}  // namespace

TunnelEngine::TunnelEngine(Clock& clock, std::unique_ptr<TunDevice> tun, UdpStack& udp,
                           EngineLogger logger)
    : clock_(clock),
      logger_(std::move(logger)),
      tun_(std::move(tun)),
      plane_(clock, *this, planeOptions()),
      sockets_(udp, [this](std::span<const UdpDatagram> datagrams) { receiveBatch(datagrams); }),
      device_(this) {
  tun_->attach(this);
  plane_.setMtu(tun_->mtu());
}

dataplane::DataPlaneOptions TunnelEngine::planeOptions() {
  dataplane::DataPlaneOptions options;
  options.timersMoved = [this] {
    timersMoved_.store(true);
    clock_.wake();
  };
  options.handshakeEvent = [this](const PublicKey& peer, dataplane::HandshakeEvent event) {
    logHandshake(peer, event);
  };
  // Called only once datagrams flow, after handshakes_ is made.
  options.handOff = [this](dataplane::HandshakeJob job) {
    return handshakes_.post(std::move(job));
  };
  return options;
}

void TunnelEngine::logHandshake(const PublicKey& peer, dataplane::HandshakeEvent event) {
  // The key's first and last characters are enough to tell the peers of one tunnel apart.
  const std::string key = encodeBase64(peer.bytes.data(), peer.bytes.size());
  const std::string name = "peer(" + key.substr(0, 4) + "..." + key.substr(39, 4) + ") - ";
  switch (event) {
    case dataplane::HandshakeEvent::kStarted:
      return logVerbose(name + "Handshake started");
    case dataplane::HandshakeEvent::kCompleted:
      return logVerbose(name + "Handshake completed");
    case dataplane::HandshakeEvent::kGivenUp:
      return logError(name + "Handshake failed: no answer after 90 seconds of retries");
  }
}

void TunnelEngine::logVerbose(std::string_view message) const {
  if (logger_.verbose) logger_.verbose(message);
}

void TunnelEngine::logError(std::string_view message) const {
  if (logger_.error) logger_.error(message);
}

TunnelEngine::~TunnelEngine() { close(); }

Error TunnelEngine::ipcSet(std::string_view text) { return device_.set(text); }

Error TunnelEngine::up() {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || started_.exchange(true)) return Error::system(win::kInvalidParameter);
    timer_ = startTask("engine timers", [this](std::stop_token stop) { timerLoop(stop); });
  }
  // Under the configuration's lock, so that a set of the port cannot overtake this one.
  return device_.reapply();
}

void TunnelEngine::serveConnection(std::unique_ptr<ByteStream> connection) {
  std::lock_guard lock(mutex_);
  reapFinishedLocked();
  if (closed_) return;  // the connection closes as it is released
  auto& entry = connections_.emplace_back();
  entry.stream = std::move(connection);
  entry.done = std::make_shared<std::atomic<bool>>(false);
  entry.task = startTask("control connection",
                         [this, stream = entry.stream, done = entry.done](std::stop_token) {
                           serveUapiConnection(device_, *stream);
                           done->store(true);
                         });
}

void TunnelEngine::reapFinishedLocked() {
  // Joining a finished connection's task does not wait.
  connections_.remove_if([](const Connection& c) { return c.done->load(); });
}

void TunnelEngine::close() {
  std::list<Connection> connections;
  std::jthread timer;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    connections.swap(connections_);
    timer.swap(timer_);
  }
  logVerbose("Device closing");
  for (Connection& c : connections) c.stream->close();
  connections.clear();  // joins every connection task
  tun_->stopReading();
  timer = {};  // stops and joins the timer task
  sockets_.close();
  tun_.reset();
  logVerbose("Device closed");
}

void TunnelEngine::sendDatagram(const Endpoint& to, dataplane::Bytes datagram) {
  // A datagram that cannot leave is lost like any other; the protocol's timers recover.
  if (OutgoingBatch* batch = gathering) {
    if (batch->add(to, datagram)) return;
    flush(*batch);
    if (batch->add(to, datagram)) return;
  }
  sockets_.send(to, datagram);
}

void TunnelEngine::flush(OutgoingBatch& batch) {
  if (!batch.empty()) sockets_.sendBatch(batch.datagrams());
  batch.clear();
}

dataplane::MutableBytes TunnelEngine::datagramSpace(size_t size) {
  OutgoingBatch* batch = gathering;
  if (batch == nullptr) return {};
  if (dataplane::MutableBytes space = batch->space(size); !space.empty()) return space;
  flush(*batch);
  return batch->space(size);
}

void TunnelEngine::receiveBatch(std::span<const UdpDatagram> datagrams) {
  // Each receiver task's own, kept with their capacity.
  struct Receiving {
    std::vector<dataplane::ReceivedDatagram> datagrams;
    DeliveryBatch delivery;
  };
  static PerThread<Receiving> perTask;
  Receiving& receiving = perTask.get();
  for (const UdpDatagram& d : datagrams) appendSegments(d, receiving.datagrams);
  // The packets lie in the datagrams' buffers, which stay until this returns.
  delivering = &receiving.delivery;
  plane_.receiveDatagrams(receiving.datagrams);
  delivering = nullptr;
  flush(receiving.delivery);
  receiving.datagrams.clear();
}

void TunnelEngine::deliverPacket(dataplane::Bytes ipPacket) {
  if (DeliveryBatch* batch = delivering) {
    if (!batch->add(ipPacket)) {
      flush(*batch);
      (void)batch->add(ipPacket);
    }
    return;
  }
  (void)tun_->write(ipPacket);
}

void TunnelEngine::flush(DeliveryBatch& batch) {
  if (!batch.empty()) tun_->writeBurst(batch.packets());
  batch.clear();
}

void TunnelEngine::outgoingPacket(std::span<const uint8_t> packet) {
  gathering = &burst_;
  plane_.sendPacket(packet);
  gathering = nullptr;
}

void TunnelEngine::burstEnded() { flush(burst_); }

Error TunnelEngine::configurationChanged(const DeviceConfig& config) {
  if (started_.load()) {
    const uint32_t previousMark = sockets_.mark();
    if (Error error = sockets_.setMark(config.fwmark)) return error;
    if (Error error = sockets_.listen(config.listenPort)) {
      logError("Unable to listen on UDP port " + std::to_string(config.listenPort) + ": " +
               error.message());
      (void)sockets_.setMark(previousMark);  // the set is refused whole
      return error;
    }
  }
  plane_.configure(config);
  return {};
}

std::optional<PeerStatus> TunnelEngine::peerStatus(const PublicKey& peer) const {
  auto counters = plane_.counters(peer);
  if (!counters) return std::nullopt;
  return PeerStatus{plane_.endpointOf(peer), *counters};
}

void TunnelEngine::timerLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    timersMoved_.store(false);
    const Nanos deadline = plane_.nextDeadline().value_or(Nanos::max());
    if (clock_.waitUntil(deadline, stop, [this] { return timersMoved_.load(); })) {
      plane_.runTimers();
    }
  }
}

}  // namespace hl::engine
