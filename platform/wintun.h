// Wintun (wintun.dll): virtual adapters and their packet sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/guid.h"
#include "platform/library.h"

namespace hl {

// Wintun's logger levels.
enum class DriverLogLevel : int32_t { kInfo = 0, kWarning = 1, kError = 2 };
using DriverLogger = std::function<void(DriverLogLevel level, const std::string& message)>;

class WintunSession {
 public:
  virtual ~WintunSession() = default;  // WintunEndSession
  // WintunReceivePacket, waiting on the session's read event: copies the next packet into
  // `buffer` and returns its size; 0 when `stop` is requested; ERROR_HANDLE_EOF once the adapter
  // is gone. A packet longer than `buffer` is dropped.
  virtual Result<size_t> receivePacket(std::span<uint8_t> buffer, std::stop_token stop) = 0;
  // WintunReceivePacket without waiting: the next packet's size, 0 when none is ready.
  virtual Result<size_t> tryReceivePacket(std::span<uint8_t> buffer) = 0;
  // WintunAllocateSendPacket and WintunSendPacket: hands one packet to the system's stack. May
  // run alongside receivePacket and other sends.
  virtual Error sendPacket(std::span<const uint8_t> packet) = 0;
  // A burst of packets handed over in order, each as sendPacket would; the platform may merge the
  // segments of a TCP stream into fewer, larger packets. What cannot be delivered is dropped.
  virtual void sendPackets(std::span<const std::span<const uint8_t>> packets) {
    for (std::span<const uint8_t> packet : packets) (void)sendPacket(packet);
  }
};

class WintunAdapter {
 public:
  virtual ~WintunAdapter() = default;  // WintunCloseAdapter: the adapter is removed
  virtual uint64_t luid() = 0;
  // WintunStartSession with a ring of `capacity` bytes.
  virtual Result<std::unique_ptr<WintunSession>> startSession(uint32_t capacity) = 0;
};

class Wintun : public virtual LoadableLibrary {
 public:
  // WintunSetLogger: called from any thread of the library.
  virtual void setLogger(DriverLogger logger) = 0;
  // WintunCreateAdapter; the system's error (GetLastError) on failure.
  virtual Result<std::unique_ptr<WintunAdapter>> createAdapter(std::string_view name,
                                                               std::string_view tunnelType,
                                                               const std::optional<Guid>& guid) = 0;
  // WintunGetRunningDriverVersion: major in the upper 16 bits, minor in the lower.
  virtual Result<uint32_t> runningDriverVersion() = 0;
};

}  // namespace hl
