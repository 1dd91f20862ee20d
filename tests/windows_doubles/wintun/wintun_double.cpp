// A wintun.dll whose adapters are in memory: each session is a pair of byte rings of the capacity
// the program asked for, which the test fills and drains through the exports of
// wintun_double_api.h. Packets take their size rounded up to 4 bytes plus a 4-byte header of ring
// space, as in Wintun, and a packet may run past the ring's end into a tail of the largest
// packet's size, so that every packet is contiguous. Where the environment names a relay file
// (wintun_double_api.h), a packet relay on loopback stands for the host's stack behind the session
// for its whole life, so that a whole program carries traffic to a test outside it.
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/utf.h"
#include "tests/windows_doubles/double_faults.h"
#include "tests/windows_doubles/failed_creation_log.h"
#include "tests/windows_doubles/network_join.h"
#include "tests/windows_doubles/wintun/packet_relay.h"
#include "tests/windows_doubles/wintun/wintun_double_api.h"

#define DOUBLE_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr uint32_t kSlotHeader = 4;
constexpr uint32_t kRunningVersion = 0x000E0001;

uint32_t ringSpace(uint32_t size) { return kSlotHeader + ((size + 3) & ~3u); }

class Ring {
 public:
  explicit Ring(uint32_t capacity)
      : capacity_(capacity), memory_(capacity + ringSpace(wintun::kMaxIpPacketSize)) {}

  // Room for a packet of `size` bytes at the tail; null when the ring is full.
  uint8_t* reserve(uint32_t size) {
    if (ringSpace(size) > capacity_ - used_) return nullptr;
    uint8_t* place = memory_.data() + tail_;
    slots_.push_back(Slot{place, size, false});
    used_ += ringSpace(size);
    tail_ = (tail_ + ringSpace(size)) % capacity_;
    return place;
  }
  // Marks the packet at `place` done (sent, or released by the reader). False if no such packet.
  bool finish(const uint8_t* place) {
    for (Slot& slot : slots_) {
      if (slot.place == place && !slot.done) return slot.done = true;
    }
    return false;
  }
  // Frees the released packets at the head of the receive ring, which frees their space in order.
  void dropFinished() {
    while (!slots_.empty() && slots_.front().done) {
      used_ -= ringSpace(slots_.front().size);
      slots_.pop_front();
      if (handedOut_ > 0) --handedOut_;
    }
  }
  // Frees the oldest packet once the test has read it out of the send ring.
  void dropOldest() {
    used_ -= ringSpace(slots_.front().size);
    slots_.pop_front();
  }
  // The next packet not yet handed to the reader, or null.
  const uint8_t* handOut(uint32_t& size) {
    if (handedOut_ == slots_.size()) return nullptr;
    const Slot& slot = slots_[handedOut_++];
    size = slot.size;
    return slot.place;
  }
  // The oldest packet when it is finished (sent), or null.
  const uint8_t* oldestFinished(uint32_t& size) const {
    if (slots_.empty() || !slots_.front().done) return nullptr;
    size = slots_.front().size;
    return slots_.front().place;
  }
  uint32_t finishedCount() const {
    uint32_t count = 0;
    for (const Slot& slot : slots_) count += slot.done ? 1 : 0;
    return count;
  }

 private:
  struct Slot {
    uint8_t* place;
    uint32_t size;
    bool done;
  };
  const uint32_t capacity_;
  std::vector<uint8_t> memory_;
  std::deque<Slot> slots_;
  size_t handedOut_ = 0;  // receive ring: slots at the head already returned to the reader
  uint32_t used_ = 0;
  uint32_t tail_ = 0;
};

}  // namespace

namespace wintun {

struct Adapter {
  std::string name;
  uint64_t luid;
  bool joined;  // the luid is the joined network's
};

struct Session {
  Session(Adapter* owner, uint32_t capacity)
      : adapter(owner), toProgram(capacity), fromProgram(capacity),
        readEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Session() { CloseHandle(readEvent); }

  Adapter* adapter;  // null once the adapter was closed under the session
  Ring toProgram;    // what the stack routes into the adapter
  Ring fromProgram;  // what the program sends
  HANDLE readEvent;  // manual reset: set while a packet waits or the adapter is going
  bool corrupt = false;
};

}  // namespace wintun

namespace {

std::mutex stateMutex;  // guards the fields below and every ring
std::condition_variable sent;  // a packet was sent or a session ended
std::list<std::unique_ptr<wintun::Adapter>> adapters;
std::list<std::unique_ptr<wintun::Session>> sessions;
uint64_t nextLuid = 0x0006'0000'0000'0001;
std::atomic<wintun::LoggerCallback> logger{nullptr};
driver_double::CallBook book(wintun_double::kRecordVariable, wintun_double::kFaultsVariable);

std::string text(const wintun::Char* units) {
  return units ? hl::utf16UnitsToUtf8(std::u16string_view(units)) : "(null)";
}

wintun::Session* lastSession() { return sessions.empty() ? nullptr : sessions.back().get(); }

// The relay of the session started last, started and ended with it; touched only by the
// program's calls to start and end a session.
std::unique_ptr<wintun_relay::PacketRelay> relay;

}  // namespace

DOUBLE_EXPORT void WintunSetLogger(wintun::LoggerCallback callback) {
  book.record(callback ? "WintunSetLogger callback=set" : "WintunSetLogger callback=null");
  logger.store(callback);
}

DOUBLE_EXPORT wintun::AdapterHandle WintunCreateAdapter(const wintun::Char* name,
                                                        const wintun::Char* tunnelType,
                                                        const wintun::Guid* requestedGuid) {
  char guid[40] = "null";
  if (requestedGuid) {
    std::snprintf(guid, sizeof guid, "%08X-%04X-%04X-%02X%02X", requestedGuid->data1,
                  requestedGuid->data2, requestedGuid->data3, requestedGuid->data4[0],
                  requestedGuid->data4[1]);
  }
  book.record("WintunCreateAdapter name=" + text(name) + " type=" + text(tunnelType) +
              " guid=" + guid);
  if (book.failsNow("WintunCreateAdapter")) {
    driver_double::logFailedCreation(logger.load(), wintun::LoggerLevel::kError);
    return nullptr;
  }
  if (!name || !tunnelType || std::char_traits<char16_t>::length(name) > 127) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::optional<uint64_t> joined = driver_double::joinNetwork(name, requestedGuid);
  std::lock_guard lock(stateMutex);
  adapters.push_back(std::make_unique<wintun::Adapter>(
      wintun::Adapter{text(name), joined.value_or(nextLuid), joined.has_value()}));
  if (!joined) ++nextLuid;
  return adapters.back().get();
}

DOUBLE_EXPORT void WintunCloseAdapter(wintun::AdapterHandle adapter) {
  book.record("WintunCloseAdapter");
  if (!adapter) return;
  std::lock_guard lock(stateMutex);
  // A session still running on the adapter ends: its reader sees ERROR_HANDLE_EOF.
  for (const auto& session : sessions) {
    if (session->adapter != adapter) continue;
    session->adapter = nullptr;
    SetEvent(session->readEvent);
  }
  if (adapter->joined) driver_double::leaveNetwork(adapter->luid);
  adapters.remove_if([&](const auto& a) { return a.get() == adapter; });
  sent.notify_all();
}

DOUBLE_EXPORT void WintunGetAdapterLUID(wintun::AdapterHandle adapter, uint64_t* luid) {
  book.record("WintunGetAdapterLUID");
  *luid = adapter->luid;
}

DOUBLE_EXPORT uint32_t WintunGetRunningDriverVersion() {
  book.record("WintunGetRunningDriverVersion");
  if (book.failsNow("WintunGetRunningDriverVersion")) return 0;
  return kRunningVersion;
}

DOUBLE_EXPORT int32_t WintunDoubleWritePacket(const uint8_t* packet, uint32_t size);
DOUBLE_EXPORT uint32_t WintunDoubleReadPacket(uint8_t* buffer, uint32_t size, uint32_t timeoutMs);

namespace {

// Where the environment asks for it: a relay for the new session, its port written to the
// relay file as one line (or the reason it has none).
void startRelay() {
  const char* file = std::getenv(wintun_double::kRelayVariable);
  if (!file || relay) return;
  std::string error;
  relay =
      wintun_relay::PacketRelay::start({WintunDoubleWritePacket, WintunDoubleReadPacket}, error);
  if (std::FILE* out = std::fopen(file, "wb")) {
    std::fprintf(out, "%s\n", relay ? std::to_string(relay->port()).c_str() : error.c_str());
    std::fclose(out);
  }
}

}  // namespace

DOUBLE_EXPORT wintun::SessionHandle WintunStartSession(wintun::AdapterHandle adapter,
                                                       uint32_t capacity) {
  book.record("WintunStartSession capacity=" + std::to_string(capacity));
  if (book.failsNow("WintunStartSession")) return nullptr;
  const bool powerOfTwo = (capacity & (capacity - 1)) == 0;
  if (!adapter || !powerOfTwo || capacity < wintun::kMinRingCapacity ||
      capacity > wintun::kMaxRingCapacity) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  wintun::Session* session;
  {
    std::lock_guard lock(stateMutex);
    sessions.push_back(std::make_unique<wintun::Session>(adapter, capacity));
    session = sessions.back().get();
  }
  startRelay();
  return session;
}

DOUBLE_EXPORT void WintunEndSession(wintun::SessionHandle session) {
  book.record("WintunEndSession");
  relay.reset();  // its threads take the state's lock
  std::lock_guard lock(stateMutex);
  sessions.remove_if([&](const auto& s) { return s.get() == session; });
  sent.notify_all();
}

// The variant that lacks this export shows what a program does with an incomplete library.
#ifndef WINTUN_DOUBLE_LACKS_READ_WAIT_EVENT
DOUBLE_EXPORT void* WintunGetReadWaitEvent(wintun::SessionHandle session) {
  book.record("WintunGetReadWaitEvent");
  return session->readEvent;
}
#endif

DOUBLE_EXPORT uint8_t* WintunReceivePacket(wintun::SessionHandle session, uint32_t* packetSize) {
  if (book.failsNow("WintunReceivePacket")) return nullptr;
  std::lock_guard lock(stateMutex);
  if (!session->adapter) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (session->corrupt) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  const uint8_t* packet = session->toProgram.handOut(*packetSize);
  if (!packet) {
    ResetEvent(session->readEvent);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  return const_cast<uint8_t*>(packet);
}

DOUBLE_EXPORT void WintunReleaseReceivePacket(wintun::SessionHandle session,
                                              const uint8_t* packet) {
  std::lock_guard lock(stateMutex);
  if (!session->toProgram.finish(packet)) {
    book.record("WintunReleaseReceivePacket of a packet not handed out");
    return;
  }
  session->toProgram.dropFinished();
}

DOUBLE_EXPORT uint8_t* WintunAllocateSendPacket(wintun::SessionHandle session,
                                                uint32_t packetSize) {
  if (book.failsNow("WintunAllocateSendPacket")) return nullptr;
  if (packetSize == 0 || packetSize > wintun::kMaxIpPacketSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(stateMutex);
  if (!session->adapter) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  uint8_t* place = session->fromProgram.reserve(packetSize);
  if (!place) SetLastError(ERROR_BUFFER_OVERFLOW);
  return place;
}

DOUBLE_EXPORT void WintunSendPacket(wintun::SessionHandle session, const uint8_t* packet) {
  std::lock_guard lock(stateMutex);
  if (!session->fromProgram.finish(packet)) {
    book.record("WintunSendPacket of a packet not allocated");
    return;
  }
  sent.notify_all();
}

// The test's side.

DOUBLE_EXPORT void WintunDoubleReset() { book.clear(); }

DOUBLE_EXPORT uint32_t WintunDoubleRecord(char* buffer, uint32_t size) {
  return driver_double::copyOut(book.text(), buffer, size);
}

DOUBLE_EXPORT void WintunDoubleFailCall(const char* function, uint32_t nth, uint32_t error) {
  book.failCall(function, nth, error);
}

DOUBLE_EXPORT int32_t WintunDoubleWritePacket(const uint8_t* packet, uint32_t size) {
  std::lock_guard lock(stateMutex);
  wintun::Session* session = lastSession();
  if (!session) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  uint8_t* place = session->toProgram.reserve(size);
  if (!place) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(place, packet, size);
  SetEvent(session->readEvent);
  return TRUE;
}

DOUBLE_EXPORT uint32_t WintunDoubleReadPacket(uint8_t* buffer, uint32_t size,
                                              uint32_t timeoutMs) {
  std::unique_lock lock(stateMutex);
  uint32_t packetSize = 0;
  const uint8_t* packet = nullptr;
  sent.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    wintun::Session* session = lastSession();
    packet = session ? session->fromProgram.oldestFinished(packetSize) : nullptr;
    return packet != nullptr;
  });
  if (!packet) return 0;
  if (packetSize <= size) std::memcpy(buffer, packet, packetSize);
  lastSession()->fromProgram.dropOldest();
  return packetSize;
}

DOUBLE_EXPORT uint32_t WintunDoubleSentCount() {
  std::lock_guard lock(stateMutex);
  wintun::Session* session = lastSession();
  return session ? session->fromProgram.finishedCount() : 0;
}

DOUBLE_EXPORT void WintunDoubleCorruptRing() {
  std::lock_guard lock(stateMutex);
  if (wintun::Session* session = lastSession()) {
    session->corrupt = true;
    SetEvent(session->readEvent);
  }
}

DOUBLE_EXPORT void WintunDoubleLog(int32_t level, const wintun::Char* message, uint32_t threads) {
  std::vector<std::thread> loggers;
  for (uint32_t i = 0; i < threads; ++i) {
    loggers.emplace_back([=] {
      if (wintun::LoggerCallback callback = logger.load()) {
        callback(static_cast<wintun::LoggerLevel>(level), 133444555666777888ull, message);
      }
    });
  }
  for (std::thread& thread : loggers) thread.join();
}

// The exports keep the shapes the program and the test bind them as.
static_assert(std::is_same_v<decltype(&WintunSetLogger), wintun::SetLoggerFn>);
static_assert(std::is_same_v<decltype(&WintunCreateAdapter), wintun::CreateAdapterFn>);
static_assert(std::is_same_v<decltype(&WintunCloseAdapter), wintun::CloseAdapterFn>);
static_assert(std::is_same_v<decltype(&WintunGetAdapterLUID), wintun::GetAdapterLuidFn>);
static_assert(std::is_same_v<decltype(&WintunGetRunningDriverVersion),
                             wintun::GetRunningDriverVersionFn>);
static_assert(std::is_same_v<decltype(&WintunStartSession), wintun::StartSessionFn>);
static_assert(std::is_same_v<decltype(&WintunEndSession), wintun::EndSessionFn>);
#ifndef WINTUN_DOUBLE_LACKS_READ_WAIT_EVENT
static_assert(std::is_same_v<decltype(&WintunGetReadWaitEvent), wintun::GetReadWaitEventFn>);
#endif
static_assert(std::is_same_v<decltype(&WintunReceivePacket), wintun::ReceivePacketFn>);
static_assert(std::is_same_v<decltype(&WintunReleaseReceivePacket),
                             wintun::ReleaseReceivePacketFn>);
static_assert(std::is_same_v<decltype(&WintunAllocateSendPacket), wintun::AllocateSendPacketFn>);
static_assert(std::is_same_v<decltype(&WintunSendPacket), wintun::SendPacketFn>);
static_assert(std::is_same_v<decltype(&WintunDoubleReset), wintun_double::ResetFn>);
static_assert(std::is_same_v<decltype(&WintunDoubleRecord), wintun_double::RecordFn>);
static_assert(std::is_same_v<decltype(&WintunDoubleFailCall), wintun_double::FailCallFn>);
static_assert(std::is_same_v<decltype(&WintunDoubleWritePacket), wintun_double::WritePacketFn>);
static_assert(std::is_same_v<decltype(&WintunDoubleReadPacket), wintun_double::ReadPacketFn>);
static_assert(std::is_same_v<decltype(&WintunDoubleSentCount), wintun_double::SentCountFn>);
static_assert(std::is_same_v<decltype(&WintunDoubleCorruptRing), wintun_double::CorruptRingFn>);
static_assert(std::is_same_v<decltype(&WintunDoubleLog), wintun_double::LogFn>);
