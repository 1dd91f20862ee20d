/*
 * Opens a Wintun adapter and session and pumps the packets the system routes into it to an
 * attached sink. Each library call first requires the exports it depends on, then goes to the
 * port. A created device owns the adapter, the session and one reader task, which shares the
 * atomic sink and MTU with other threads. The reader must end before the session it reads from is
 * released.
 */
#include "engine/tun_device.h"

#include "base/task.h"

namespace hl::engine {

// Wintun's ring capacity: 8 MiB, its largest.
constexpr uint32_t kRingCapacity = 0x800000;

WintunLibrary::WintunLibrary(Wintun& port, Log& log)
    : port_(port), library_(port, "wintun.dll", [this, &log] {
        if (port_.getProcAddress("WintunSetLogger")) return;
        port_.setLogger([&log](DriverLogLevel, const std::string& message) { log.line(message); });
      }) {}

Result<std::unique_ptr<WintunAdapter>> WintunLibrary::createAdapter(
    std::string_view name, std::string_view tunnelType, const std::optional<Guid>& guid) {
  // The closing export is required too, so its absence is reported before an adapter is created.
  for (const char* function : {"WintunCreateAdapter", "WintunCloseAdapter", "WintunGetAdapterLUID"}) {
    if (Error error = library_.require(function)) return error;
  }
  return port_.createAdapter(name, tunnelType, guid);
}

Result<std::unique_ptr<WintunSession>> WintunLibrary::startSession(WintunAdapter& adapter) {
  for (const char* function :
       {"WintunStartSession", "WintunEndSession", "WintunGetReadWaitEvent", "WintunReceivePacket",
        "WintunReleaseReceivePacket", "WintunAllocateSendPacket", "WintunSendPacket"}) {
    if (Error error = library_.require(function)) return error;
  }
  return adapter.startSession(kRingCapacity);
}

Result<uint32_t> WintunLibrary::runningDriverVersion() {
  if (Error error = library_.require("WintunGetRunningDriverVersion")) return error;
  return port_.runningDriverVersion();
}

Result<std::unique_ptr<TunDevice>> TunDevice::create(WintunLibrary& wintun, std::string_view name,
                                                     std::string_view tunnelType, const Guid& guid,
                                                     std::function<void()> onClosed) {
  auto adapter = wintun.createAdapter(name, tunnelType, guid);
  if (!adapter) return Error::wrap("Error creating interface", adapter.error());
  auto session = wintun.startSession(**adapter);
  // Returning here also releases the adapter just created, as its only owner is the local result.
  if (!session) return Error::wrap("Error starting session", session.error());
  return std::unique_ptr<TunDevice>(
      new TunDevice(std::move(*adapter), std::move(*session), std::move(onClosed)));
}

TunDevice::TunDevice(std::unique_ptr<WintunAdapter> adapter,
                     std::unique_ptr<WintunSession> session, std::function<void()> onClosed)
    : adapter_(std::move(adapter)),
      session_(std::move(session)),
      luid_(adapter_->luid()),
      onClosed_(std::move(onClosed)),
      reader_(startTask("tun reader", [this](std::stop_token stop) { readLoop(stop); })) {}

TunDevice::~TunDevice() {
  stopReading();
  session_.reset();
  adapter_.reset();
}

void TunDevice::setMtu(uint32_t mtu) {
  // exchange yields the previous value, so setting 1420 on a new device notifies nobody. A sink
  // attached later is not told of earlier changes.
  if (mtu_.exchange(mtu) == mtu) return;
  if (TunPacketSink* sink = sink_.load()) sink->mtuChanged(mtu);
}

void TunDevice::stopReading() {
  reader_.request_stop();
  // After the first join the thread is no longer joinable, which makes a repeated call harmless.
  // The reader task itself must not come here, so onClosed must not destroy the device.
  if (reader_.joinable()) reader_.join();
}

void TunDevice::readLoop(std::stop_token stop) {
  std::vector<uint8_t> buffer(kMaxPacketSize);
  while (!stop.stop_requested()) {
    auto size = session_->receivePacket(buffer, stop);
    // Then what else is waiting, up to a burst, so that its datagrams can leave together.
    for (size_t taken = 0; size && *size > 0; ++taken) {
      TunPacketSink* sink = sink_.load();
      if (sink != nullptr) sink->outgoingPacket({buffer.data(), *size});
      // Leaves after the 128th packet (taken is 127) and before another read, whose packet the
      // next receive would overwrite.
      if (taken + 1 == kBurstPackets) break;
      size = session_->tryReceivePacket(buffer);
    }
    // Also runs when a read failed mid-burst, so packets already handed over are flushed before
    // onClosed.
    if (TunPacketSink* sink = sink_.load()) sink->burstEnded();
    if (!size) {
      // The session carries no more packets, whether the adapter went (ERROR_HANDLE_EOF) or its
      // ring broke (ERROR_INVALID_DATA): the device is closed either way.
      if (onClosed_) onClosed_();
      return;
    }
  }
}

}  // namespace hl::engine
