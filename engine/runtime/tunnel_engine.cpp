#include "engine/runtime/tunnel_engine.h"

#include "base/task.h"
#include "engine/uapi_server.h"

namespace hl::engine {
namespace {

constexpr size_t kReceiveBatch = 32;
// Room for any UDP payload, so that no datagram is dropped for its size alone.
constexpr size_t kDatagramSpace = 0x10000;

}  // namespace

TunnelEngine::TunnelEngine(Clock& clock, std::unique_ptr<TunDevice> tun,
                           std::unique_ptr<UdpSocketLayer> sockets)
    : clock_(clock),
      tun_(std::move(tun)),
      sockets_(std::move(sockets)),
      plane_(clock, *this, planeOptions()),
      device_(this) {
  tun_->attach(this);
}

dataplane::DataPlaneOptions TunnelEngine::planeOptions() {
  dataplane::DataPlaneOptions options;
  options.timersMoved = [this] {
    timersMoved_.store(true);
    clock_.wake();
  };
  return options;
}

TunnelEngine::~TunnelEngine() { close(); }

Error TunnelEngine::ipcSet(std::string_view text) { return device_.set(text); }

Error TunnelEngine::up() {
  std::lock_guard lock(mutex_);
  if (closed_ || started_) return Error::system(win::kInvalidParameter);
  started_ = true;
  traffic_.push_back(startTask("engine timers", [this](std::stop_token stop) { timerLoop(stop); }));
  auto port = sockets_->open(device_.listenPort());
  if (!port) return port.error();
  for (IpFamily family : {IpFamily::kV4, IpFamily::kV6}) {
    traffic_.push_back(startTask("udp receiver", [this, family](std::stop_token stop) {
      receiveLoop(family, stop);
    }));
  }
  return {};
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
  std::vector<std::jthread> traffic;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    connections.swap(connections_);
    traffic.swap(traffic_);
  }
  for (Connection& c : connections) c.stream->close();
  connections.clear();  // joins every connection task
  tun_->stopReading();
  traffic.clear();  // stops and joins the receivers and the timer task
  sockets_.reset();
  tun_.reset();
}

void TunnelEngine::sendDatagram(const Endpoint& to, dataplane::Bytes datagram) {
  // A datagram that cannot leave is lost like any other; the protocol's timers recover.
  (void)sockets_->send(to.address, to.port, datagram);
}

void TunnelEngine::deliverPacket(dataplane::Bytes ipPacket) { (void)tun_->write(ipPacket); }

void TunnelEngine::outgoingPacket(std::span<const uint8_t> packet) { plane_.sendPacket(packet); }

void TunnelEngine::configurationChanged(const DeviceConfig& config) { plane_.configure(config); }

std::optional<PeerStatus> TunnelEngine::peerStatus(const PublicKey& peer) const {
  auto counters = plane_.counters(peer);
  if (!counters) return std::nullopt;
  return PeerStatus{plane_.endpointOf(peer), *counters};
}

void TunnelEngine::receiveLoop(IpFamily family, std::stop_token stop) {
  std::vector<uint8_t> space(kReceiveBatch * kDatagramSpace);
  std::array<UdpDatagram, kReceiveBatch> batch;
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    batch[i].buffer = std::span(space).subspan(i * kDatagramSpace, kDatagramSpace);
  }
  while (!stop.stop_requested()) {
    auto count = sockets_->receive(family, batch, stop);
    if (!count) return;  // no socket of this family
    for (size_t i = 0; i < *count; ++i) {
      const UdpDatagram& d = batch[i];
      plane_.receiveDatagram(Endpoint{d.from, d.fromPort}, d.buffer.first(d.size));
    }
  }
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
