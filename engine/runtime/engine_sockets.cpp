/*
 * Keeps one UDP socket layer open and runs one receiver task for each IP family on it. Moving to
 * another port opens the new layer first, then joins the old receivers, swaps the layers under the
 * lock, and only then destroys the old one and starts new receivers. Listen and close run one at a
 * time under listenMutex_, which is taken before mutex_. Senders share mutex_, so they are held up
 * only while the layer or its settings change.
 */
#include "engine/runtime/engine_sockets.h"

#include "base/task.h"

namespace hl::engine {
namespace {

constexpr size_t kReceiveBatch = 64;
// Room for any UDP payload, so that no datagram is dropped for its size alone, and for as many
// coalesced datagrams as one receive can hold.
constexpr size_t kDatagramSpace = 0x10000;

size_t slotOf(IpFamily family) { return family == IpFamily::kV4 ? 0 : 1; }

}  // namespace

EngineSockets::EngineSockets(UdpStack& udp, Receiver receiver)
    : udp_(udp), receiver_(std::move(receiver)) {}

EngineSockets::~EngineSockets() { close(); }

Error EngineSockets::listen(uint16_t port) {
  std::lock_guard serial(listenMutex_);
  if (closed_) return Error::system(win::kInvalidHandle);
  std::array<std::optional<Binding>, 2> bindings;
  uint32_t mark;
  {
    std::unique_lock lock(mutex_);
    // After listen(0) was given port 50000, listen(50000) keeps the sockets and records 50000 as
    // the port asked for. A later listen(0) then no longer matches and moves to a new port.
    if (layer_ && (requested_ == port || (port != 0 && port == bound_))) {
      requested_ = port;
      return {};
    }
    bindings = bindings_;
    mark = mark_;
  }
  std::unique_ptr<UdpSocketLayer> layer = udp_.createSocketLayer();
  // Until the new layer is open nothing shared has changed, so an early return leaves the old
  // sockets and their receivers working.
  if (Error error = layer->setMark(mark)) return error;
  auto bound = layer->open(port);
  if (!bound) return bound.error();
  for (IpFamily family : {IpFamily::kV4, IpFamily::kV6}) {
    // A family that cannot be bound does not fail the listen.
    if (const auto& binding = bindings[slotOf(family)]) {
      (void)layer->bindToInterface(family, binding->interfaceIndex, binding->blackhole);
    }
  }
  // The receivers hold a reference to the old layer, so they must be joined before it goes. mutex_
  // is not held here: a receiver callback that sends needs it, and the join would then never end.
  stopReceivers();
  {
    std::unique_lock lock(mutex_);
    layer_.swap(layer);
    requested_ = port;
    bound_ = *bound;
  }
  layer.reset();  // the old sockets, which no receiver uses any more
  // layer_ can be read without mutex_ because only listen and close replace it, and both hold
  // listenMutex_.
  startReceivers(*layer_);
  return {};
}

std::optional<uint16_t> EngineSockets::boundPort() const {
  std::shared_lock lock(mutex_);
  if (!layer_) return std::nullopt;
  return bound_;
}

void EngineSockets::send(const Endpoint& to, std::span<const uint8_t> datagram) {
  std::shared_lock lock(mutex_);
  if (layer_) (void)layer_->send(to.address, to.port, datagram);
}

void EngineSockets::sendBatch(std::span<const UdpOutgoing> batch) {
  std::shared_lock lock(mutex_);
  if (layer_) layer_->sendBatch(batch);
}

Error EngineSockets::bindToInterface(IpFamily family, uint32_t interfaceIndex, bool blackhole) {
  std::unique_lock lock(mutex_);
  // Stored before the layer is asked, so the binding is applied at the next move even if there are
  // no sockets yet or they refuse it.
  bindings_[slotOf(family)] = Binding{interfaceIndex, blackhole};
  if (!layer_) return {};
  return layer_->bindToInterface(family, interfaceIndex, blackhole);
}

Error EngineSockets::setMark(uint32_t mark) {
  std::unique_lock lock(mutex_);
  if (layer_) {
    if (Error error = layer_->setMark(mark)) return error;
  }
  mark_ = mark;
  return {};
}

uint32_t EngineSockets::mark() const {
  std::shared_lock lock(mutex_);
  return mark_;
}

void EngineSockets::close() {
  std::lock_guard serial(listenMutex_);
  // Set under listenMutex_, so a listen waiting for that lock finds it and cannot reopen sockets.
  closed_ = true;
  stopReceivers();
  std::unique_ptr<UdpSocketLayer> layer;
  {
    std::unique_lock lock(mutex_);
    layer.swap(layer_);
  }
}

void EngineSockets::startReceivers(UdpSocketLayer& layer) {
  for (IpFamily family : {IpFamily::kV4, IpFamily::kV6}) {
    receivers_.push_back(startTask("udp receiver", [this, &layer, family](std::stop_token stop) {
      receiveLoop(layer, family, stop);
    }));
  }
}

void EngineSockets::stopReceivers() {
  receivers_.clear();  // each jthread asks its task to stop and joins it
}

void EngineSockets::receiveLoop(UdpSocketLayer& layer, IpFamily family, std::stop_token stop) {
  // 64 slots of 65536 bytes make 4 MiB for each receiver task. The slots are reused by the next
  // receive, which is why the callback must not keep the datagrams.
  std::vector<uint8_t> space(kReceiveBatch * kDatagramSpace);
  std::array<UdpDatagram, kReceiveBatch> batch;
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    batch[i].buffer = std::span(space).subspan(i * kDatagramSpace, kDatagramSpace);
  }
  while (!stop.stop_requested()) {
    auto count = layer.receive(family, batch, stop);
    if (!count) return;  // no socket of this family
    // A receive that gives nothing just goes round again to look at the stop request.
    if (*count > 0) receiver_(std::span(batch).first(*count));
  }
}

}  // namespace hl::engine
