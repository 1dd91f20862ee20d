/*
 * Simulates UDP between the socket layers of one machine and keeps what would leave it. open
 * enters an IPv4 and an IPv6 socket under one port in a shared map; send looks there for the
 * target port and either queues the datagram at that socket or appends it to sentAway_. arrive
 * brings in outside datagrams through the same deliverLocked, and receive waits for both kinds.
 * Layers use the mutex and condition variable of SimUdp, which must outlive them.
 */
#include "platform/sim/sim_udp.h"

#include <algorithm>

namespace hl {
namespace {

IpAddress loopback(IpFamily family) {
  return *IpAddress::parse(family == IpFamily::kV4 ? "127.0.0.1" : "::1", false);
}

}  // namespace

class SimUdp::Layer final : public UdpSocketLayer {
 public:
  explicit Layer(SimUdp& udp) : udp_(udp) {}
  ~Layer() override {
    if (!port_) return;
    std::lock_guard lock(udp_.mutex_);
    --udp_.openLayers_;
    for (IpFamily family : {IpFamily::kV4, IpFamily::kV6}) udp_.sockets_.erase({family, port_});
  }

  Result<uint16_t> open(uint16_t port) override {
    if (auto code = udp_.faults_.onCall("bind")) return Error::system(*code);
    std::lock_guard lock(udp_.mutex_);
    // A layer opens once; a second call fails and the first port stays in use.
    if (port_) return Error::system(win::kInvalidParameter);
    if (port == 0) port = udp_.nextPort_++;
    // Both families are entered and erased together, so checking IPv4 covers IPv6 too.
    if (udp_.sockets_.contains({IpFamily::kV4, port})) return Error::system(win::kWsaAddressInUse);
    for (IpFamily family : {IpFamily::kV4, IpFamily::kV6}) udp_.sockets_[{family, port}] = {};
    ++udp_.openLayers_;
    port_ = port;
    return port;
  }

  Error bindToInterface(IpFamily family, uint32_t interfaceIndex, bool blackhole) override {
    if (auto code = udp_.faults_.onCall("IP_UNICAST_IF")) return Error::system(*code);
    std::lock_guard lock(udp_.mutex_);
    udp_.bindings_.emplace_back(family, SimSocketBinding{interfaceIndex, blackhole});
    // Before open the binding is only recorded; the blackhole flag needs an existing socket to act
    // on.
    if (auto it = udp_.sockets_.find({family, port_}); port_ && it != udp_.sockets_.end()) {
      it->second.blackhole = blackhole;
    }
    return {};
  }

  Error send(const IpAddress& to, uint16_t port, std::span<const uint8_t> datagram) override {
    std::lock_guard lock(udp_.mutex_);
    const auto own = udp_.sockets_.find({to.family(), port_});
    if (!port_ || own == udp_.sockets_.end()) return Error::system(win::kInvalidHandle);
    // Reports success although the datagram is dropped, even when a local layer holds the target
    // port.
    if (own->second.blackhole) return {};
    const auto peer = udp_.sockets_.find({to.family(), port});
    if (peer != udp_.sockets_.end()) {
      // Family and port alone decide local delivery, so the datagram arrives as from loopback
      // whatever address it was sent to.
      udp_.deliverLocked(peer->second, {loopback(to.family()), port_, {datagram.begin(), datagram.end()}});
      return {};
    }
    udp_.sentAway_.push_back({to, port, {datagram.begin(), datagram.end()}});
    if (udp_.sentAway_.size() > kSentAwayKept) udp_.sentAway_.pop_front();
    return {};
  }

  void sendBatch(std::span<const UdpOutgoing> batch) override {
    // send takes the mutex itself, so it must not be held here. A datagram that fails does not
    // stop the rest.
    for (const UdpOutgoing& datagram : batch) (void)send(datagram.to, datagram.port, datagram.bytes);
  }

  Result<size_t> receive(IpFamily family, std::span<UdpDatagram> batch,
                         std::stop_token stop) override {
    std::unique_lock lock(udp_.mutex_);
    for (;;) {
      Socket* socket = nullptr;
      // The socket is looked up again at each check, since the map may change while the wait
      // releases the lock.
      udp_.received_.wait(lock, stop, [&] {
        auto it = udp_.sockets_.find({family, port_});
        socket = it == udp_.sockets_.end() ? nullptr : &it->second;
        return socket == nullptr || !socket->received.empty();
      });
      // A stop wins over queued datagrams, which stay in the queue.
      if (stop.stop_requested()) return size_t{0};
      if (socket == nullptr) return Error::system(win::kInvalidHandle);
      size_t filled = 0;
      while (filled < batch.size() && !socket->received.empty()) {
        Queued datagram = std::move(socket->received.front());
        socket->received.pop_front();
        UdpDatagram& out = batch[filled];
        // A datagram too large for its buffer is dropped without using up the batch slot. If
        // nothing else is queued, the outer loop waits again, so a result of 0 means stop.
        if (datagram.bytes.size() > out.buffer.size()) continue;
        std::copy(datagram.bytes.begin(), datagram.bytes.end(), out.buffer.begin());
        out.size = datagram.bytes.size();
        out.from = datagram.from;
        out.fromPort = datagram.fromPort;
        ++filled;
      }
      if (filled > 0) return filled;
    }
  }

 private:
  SimUdp& udp_;
  uint16_t port_ = 0;  // guarded by udp_.mutex_; 0 until open
};

std::unique_ptr<UdpSocketLayer> SimUdp::createSocketLayer() {
  return std::make_unique<Layer>(*this);
}

void SimUdp::deliverLocked(Socket& socket, Queued datagram) {
  if (socket.received.size() >= kSocketQueue) return;
  socket.received.push_back(std::move(datagram));
  // All layers wait on one condition variable, so waking a single waiter could pick the wrong one.
  received_.notify_all();
}

bool SimUdp::arrive(const IpAddress& from, uint16_t fromPort, uint16_t port,
                    std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  const auto it = sockets_.find({from.family(), port});
  if (it == sockets_.end()) return false;
  // The result is true even if a full queue drops the datagram.
  deliverLocked(it->second, {from, fromPort, std::move(bytes)});
  return true;
}

std::vector<std::pair<IpFamily, SimSocketBinding>> SimUdp::bindings() const {
  std::lock_guard lock(mutex_);
  return bindings_;
}

int SimUdp::openLayers() const {
  std::lock_guard lock(mutex_);
  return openLayers_;
}

std::vector<SimSentDatagram> SimUdp::sentAway() const {
  std::lock_guard lock(mutex_);
  return {sentAway_.begin(), sentAway_.end()};
}

}  // namespace hl
