// The engine's TUN device over a Wintun adapter and its session.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "platform/library.h"
#include "platform/wintun.h"

namespace hl::engine {

inline constexpr uint32_t kDefaultMtu = 1420;
inline constexpr size_t kMaxPacketSize = 0xFFFF;  // the largest packet a session carries
inline constexpr size_t kBurstPackets = 128;  // packets read before their datagrams leave

// wintun.dll as the engine uses it: loaded on first use, with its logger writing to the log.
class WintunLibrary {
 public:
  WintunLibrary(Wintun& port, Log& log);

  Result<std::unique_ptr<WintunAdapter>> createAdapter(std::string_view name,
                                                       std::string_view tunnelType,
                                                       const std::optional<Guid>& guid);
  Result<std::unique_ptr<WintunSession>> startSession(WintunAdapter& adapter);
  Result<uint32_t> runningDriverVersion();

 private:
  Wintun& port_;
  LazyLibrary library_;
};

// Where the packets that the system routes into the device go.
class TunPacketSink {
 public:
  virtual ~TunPacketSink() = default;
  // Called on the device's reader task; the span is valid only during the call.
  virtual void outgoingPacket(std::span<const uint8_t> packet) = 0;
  // After the packets that were waiting together: what they produced may leave now.
  virtual void burstEnded() = 0;
  // The device's MTU has changed. Called on the thread that changed it.
  virtual void mtuChanged(uint32_t mtu) = 0;
};

class TunDevice {
 public:
  // Creates the adapter and starts its session; `onClosed` runs (on the device's reader task)
  // when the adapter goes away underneath the device or its session fails.
  static Result<std::unique_ptr<TunDevice>> create(WintunLibrary& wintun, std::string_view name,
                                                   std::string_view tunnelType, const Guid& guid,
                                                   std::function<void()> onClosed);
  // Ends the session and closes (removes) the adapter.
  ~TunDevice();

  // Packets read before a sink is attached are dropped. `sink` must outlive the reading: call
  // stopReading() before it goes.
  void attach(TunPacketSink* sink) { sink_.store(sink); }
  // Ends the reader task; no sink is called once this returns. Idempotent.
  void stopReading();
  // Hands one packet to the system's stack. Safe from any thread.
  Error write(std::span<const uint8_t> packet) { return session_->sendPacket(packet); }
  // Hands a burst of packets over together, which lets the platform merge them. Safe from any
  // thread; what cannot be delivered is dropped.
  void writeBurst(std::span<const std::span<const uint8_t>> packets) {
    session_->sendPackets(packets);
  }

  uint64_t luid() const { return luid_; }
  uint32_t mtu() const { return mtu_.load(); }
  // Tells the attached sink when the value changes.
  void setMtu(uint32_t mtu);

 private:
  TunDevice(std::unique_ptr<WintunAdapter> adapter, std::unique_ptr<WintunSession> session,
            std::function<void()> onClosed);
  void readLoop(std::stop_token stop);

  std::unique_ptr<WintunAdapter> adapter_;
  std::unique_ptr<WintunSession> session_;
  const uint64_t luid_;
  std::atomic<uint32_t> mtu_{kDefaultMtu};
  std::function<void()> onClosed_;
  std::atomic<TunPacketSink*> sink_{nullptr};
  std::jthread reader_;  // last: started once the session exists
};

}  // namespace hl::engine
