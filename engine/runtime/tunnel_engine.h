// hushlink's engine device: the TUN device, the UDP sockets, the data plane between them and the
// configuration, with the control connections it serves.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "engine/dataplane/dataplane.h"
#include "engine/dataplane/handshake_worker.h"
#include "engine/device.h"
#include "engine/runtime/engine_sockets.h"
#include "engine/runtime/packet_batches.h"
#include "engine/tun_device.h"
#include "platform/byte_stream.h"
#include "platform/udp.h"

namespace hl::engine {

// Where the engine's messages go, one line each: verbose ones on the protocol's progress, error
// ones on what failed. Either may be empty.
struct EngineLogger {
  std::function<void(std::string_view message)> verbose;
  std::function<void(std::string_view message)> error;
};

class TunnelEngine final : private dataplane::DataPlaneOutput,
                           private DeviceObserver,
                           private TunPacketSink {
 public:
  // `udp` makes the engine's socket layers.
  TunnelEngine(Clock& clock, std::unique_ptr<TunDevice> tun, UdpStack& udp,
               EngineLogger logger = {});
  // Closes the device if close() was not called.
  ~TunnelEngine() override;
  TunnelEngine(const TunnelEngine&) = delete;
  TunnelEngine& operator=(const TunnelEngine&) = delete;

  // The set operation on a whole configuration text, as one transaction.
  Error ipcSet(std::string_view text);
  // Opens the sockets on the configured listen port and starts carrying traffic. Once only;
  // later sets of the listen port move the sockets.
  Error up();
  // Serves the connection on a task of its own until the client closes it or the device closes.
  void serveConnection(std::unique_ptr<ByteStream> connection);
  // Ends every control connection and the traffic tasks (joining them), closes the sockets and
  // the TUN device. Idempotent.
  void close();

  SocketBinder& binder() { return sockets_; }
  TunDevice& tun() { return *tun_; }
  Device& configuration() { return device_; }

 private:
  struct Connection {
    std::shared_ptr<ByteStream> stream;
    std::shared_ptr<std::atomic<bool>> done;  // set by the task as it ends
    std::jthread task;
  };

  // DataPlaneOutput
  void sendDatagram(const Endpoint& to, dataplane::Bytes datagram) override;
  void deliverPacket(dataplane::Bytes ipPacket) override;
  dataplane::MutableBytes datagramSpace(size_t size) override;
  // DeviceObserver
  Error configurationChanged(const DeviceConfig& config) override;
  std::optional<PeerStatus> peerStatus(const PublicKey& peer) const override;
  std::optional<uint16_t> boundPort() const override { return sockets_.boundPort(); }
  // TunPacketSink: a burst's datagrams leave together.
  void outgoingPacket(std::span<const uint8_t> packet) override;
  void burstEnded() override;
  void mtuChanged(uint32_t mtu) override { plane_.setMtu(mtu); }
  void flush(OutgoingBatch& batch);
  // On a receiver task: the packets that a batch of datagrams opens, in place, reach the device
  // together.
  void receiveBatch(std::span<const UdpDatagram> datagrams);
  void flush(DeliveryBatch& batch);

  // The data plane's options: its timers wake the timer task; its handshakes are logged.
  dataplane::DataPlaneOptions planeOptions();
  void logHandshake(const PublicKey& peer, dataplane::HandshakeEvent event);
  void logVerbose(std::string_view message) const;
  void logError(std::string_view message) const;
  void timerLoop(std::stop_token stop);
  // Drops the connections whose task has ended.
  void reapFinishedLocked();

  Clock& clock_;
  const EngineLogger logger_;  // before plane_, whose options use it
  std::unique_ptr<TunDevice> tun_;
  std::atomic<bool> timersMoved_{false};  // the data plane armed a timer the timer task missed
  dataplane::DataPlane plane_;
  EngineSockets sockets_;  // after plane_, which its receivers feed
  // The plane's handshake work; after plane_ and sockets_, which its thread uses to the end.
  dataplane::HandshakeWorker handshakes_{plane_};
  OutgoingBatch burst_;    // used by the TUN reader task only
  std::atomic<bool> started_{false};
  Device device_;  // after plane_ and sockets_, which it drives
  std::mutex mutex_;  // guards the fields below
  std::list<Connection> connections_;
  std::jthread timer_;
  bool closed_ = false;
};

}  // namespace hl::engine
