/*
 * Ties the TUN device, the sockets and the configuration together and runs each control connection
 * on its own task. Finished connections are dropped when the next one arrives. Closing ends the
 * remaining ones before it releases the sockets and the TUN device.
 */
#include "engine/tunnel_engine.h"

#include "base/task.h"
#include "engine/uapi_server.h"

namespace hl::engine {

TunnelEngine::TunnelEngine(std::unique_ptr<TunDevice> tun, std::unique_ptr<UdpSocketLayer> sockets)
    : tun_(std::move(tun)), sockets_(std::move(sockets)) {}

TunnelEngine::~TunnelEngine() { close(); }

Error TunnelEngine::ipcSet(std::string_view text) { return device_.set(text); }

Error TunnelEngine::up() {
  return sockets_->open(device_.listenPort()).error();
}

void TunnelEngine::serveConnection(std::unique_ptr<ByteStream> connection) {
  std::lock_guard lock(mutex_);
  reapFinishedLocked();
  if (closed_) return;  // the connection closes as it is released
  auto& entry = connections_.emplace_back();
  entry.stream = std::move(connection);
  entry.done = std::make_shared<std::atomic<bool>>(false);
  // The task shares ownership of the stream, while the list entry keeps it reachable for close().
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
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // Taken out under the lock but joined outside it, so waiting for the tasks does not hold up
    // other callers.
    connections.swap(connections_);
  }
  // Every stream is closed before the first join, so the tasks wind down together.
  for (Connection& c : connections) c.stream->close();
  connections.clear();  // joins every connection task
  sockets_.reset();
  tun_.reset();
}

}  // namespace hl::engine
