/*
 * Wraps the exports of wintun.dll in objects that give back what they hold when destroyed.
 * createAdapter makes an Adapter, whose startSession makes a Session that copies packets between
 * the caller's buffers and the library's rings. An Adapter refers to the DriverLibrary inside
 * WindowsWintun and a Session calls into it through stored function pointers, so both must be
 * destroyed before the WindowsWintun they came from. Log messages take a separate way, through a
 * static relay that setLogger fills and the destructor empties.
 */
#include "platform/windows/windows_wintun.h"

#include <windows.h>

#include <cstring>

#include "base/utf.h"
#include "platform/windows/driver_log_relay.h"
#include "platform/windows/unique_handle.h"
#include "platform/wintun_abi.h"

namespace hl {
namespace {

// Left undefined: it serves as a template argument that gives this library a relay type of its
// own.
struct WintunTag;
using WintunLogRelay = DriverLogRelay<WintunTag>;

// The calls of a running session, found once when it starts so that no packet looks them up.
struct SessionCalls {
  wintun::EndSessionFn end;
  wintun::GetReadWaitEventFn readWaitEvent;
  wintun::ReceivePacketFn receive;
  wintun::ReleaseReceivePacketFn release;
  wintun::AllocateSendPacketFn allocate;
  wintun::SendPacketFn send;
};

// The lookups are checked together at the end, so a library that lacks one of the six exports
// yields an error and never a half-filled table.
Result<SessionCalls> findSessionCalls(DriverLibrary& library) {
  SessionCalls calls{};
  ExportFinder find(library);
  find(calls.end, "WintunEndSession");
  find(calls.readWaitEvent, "WintunGetReadWaitEvent");
  find(calls.receive, "WintunReceivePacket");
  find(calls.release, "WintunReleaseReceivePacket");
  find(calls.allocate, "WintunAllocateSendPacket");
  find(calls.send, "WintunSendPacket");
  if (find.error()) return find.error();
  return calls;
}

// Owns the session handle and ends it on destruction, so no receive or send may still be running
// then.
class Session final : public WintunSession {
 public:
  Session(const SessionCalls& calls, wintun::SessionHandle handle, HANDLE readEvent,
          UniqueHandle stopEvent)
      : calls_(calls), handle_(handle), readEvent_(readEvent), stopEvent_(std::move(stopEvent)) {}
  ~Session() override { calls_.end(handle_); }

  Result<size_t> receivePacket(std::span<uint8_t> buffer, std::stop_token stop) override {
    // Registered before the loop: if the stop was requested earlier, the callback runs at once and
    // the loop is skipped. The event then stays set, which costs a later receive one idle round,
    // no more.
    std::stop_callback wake(stop, [this] { SetEvent(stopEvent_.get()); });
    const HANDLE events[] = {readEvent_, stopEvent_.get()};
    // The ring is read before each wait, so packets already queued are returned without waiting,
    // and a wake that brings no packet just leads to another wait.
    while (!stop.stop_requested()) {
      Result<size_t> taken = take(buffer);
      if (!taken || *taken > 0) return taken;
      // Which event ended the wait does not matter: the loop condition looks for a stop and take()
      // looks for a packet.
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_FAILED) {
        return Error::system(GetLastError());
      }
    }
    // A size of 0 without an error tells the caller that the stop ended the receive, since take()
    // skips empty packets.
    return size_t{0};
  }

  Result<size_t> tryReceivePacket(std::span<uint8_t> buffer) override { return take(buffer); }

  Error sendPacket(std::span<const uint8_t> packet) override {
    // Checked before the cast below, which would cut a larger size down to 32 bits.
    if (packet.empty() || packet.size() > wintun::kMaxIpPacketSize) {
      return Error::system(win::kInvalidParameter);
    }
    // An allocated slot has to be sent, or the ring stalls at it. Nothing between here and the
    // send can fail, so no path leaves one behind.
    uint8_t* slot = calls_.allocate(handle_, static_cast<uint32_t>(packet.size()));
    // A full ring (ERROR_BUFFER_OVERFLOW) loses the packet, as a full link would.
    if (!slot) return Error::system(GetLastError());
    std::memcpy(slot, packet.data(), packet.size());
    calls_.send(handle_, slot);
    return {};
  }

 private:
  // The next packet that fits `buffer`, copied out of the ring; 0 when the ring is empty. Longer
  // packets (and empty ones, which carry nothing) are released unread.
  Result<size_t> take(std::span<uint8_t> buffer) {
    for (;;) {
      uint32_t size = 0;
      const uint8_t* packet = calls_.receive(handle_, &size);
      if (!packet) {
        const DWORD error = GetLastError();
        if (error == ERROR_NO_MORE_ITEMS) return size_t{0};
        return Error::system(error);  // ERROR_HANDLE_EOF: the adapter is going; others: the ring
      }
      // With a buffer of 1420 bytes and packets of 1500 and 1400 in the ring, the first is
      // released uncopied, the loop goes round and 1400 is returned.
      const bool fits = size > 0 && size <= buffer.size();
      if (fits) std::memcpy(buffer.data(), packet, size);
      // Comes after the copy, because the memory belongs to the ring again from here on, and on
      // both paths, because an unreleased packet keeps its space.
      calls_.release(handle_, packet);
      if (fits) return size_t{size};
    }
  }

  const SessionCalls calls_;
  const wintun::SessionHandle handle_;
  const HANDLE readEvent_;  // the session's own: never closed here
  const UniqueHandle stopEvent_;  // auto-reset: set by a stop request to end a wait
};

class Adapter final : public WintunAdapter {
 public:
  Adapter(DriverLibrary& library, wintun::CloseAdapterFn close, wintun::AdapterHandle handle,
          uint64_t luid)
      : library_(library), close_(close), handle_(handle), luid_(luid) {}
  ~Adapter() override { close_(handle_); }

  uint64_t luid() override { return luid_; }

  Result<std::unique_ptr<WintunSession>> startSession(uint32_t capacity) override {
    // Everything that can fail without a session is done before one is started, so these early
    // returns have nothing to undo.
    Result<SessionCalls> calls = findSessionCalls(library_);
    if (!calls) return calls.error();
    auto start = library_.function<wintun::StartSessionFn>("WintunStartSession");
    if (!start) return start.error();
    UniqueHandle stopEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!stopEvent) return Error::system(GetLastError());
    const wintun::SessionHandle session = (*start)(handle_, capacity);
    if (!session) return Error::system(GetLastError());
    const HANDLE readEvent = static_cast<HANDLE>(calls->readWaitEvent(session));
    if (!readEvent) {
      // Saved first, as ending the session may overwrite the thread's last error. A code of 0 is
      // replaced, so that the failure does not carry the code for success.
      const DWORD error = GetLastError();
      calls->end(session);
      return Error::system(error ? error : ERROR_INVALID_HANDLE);
    }
    return std::unique_ptr<WintunSession>(
        std::make_unique<Session>(*calls, session, readEvent, std::move(stopEvent)));
  }

 private:
  DriverLibrary& library_;
  const wintun::CloseAdapterFn close_;
  const wintun::AdapterHandle handle_;
  const uint64_t luid_;
};

}  // namespace

WindowsWintun::~WindowsWintun() {
  // A library that was never loaded has no logger to take back. Otherwise the library lets go of
  // the callback before the relay behind it is emptied.
  if (!library_.loaded()) return;
  if (auto setLogger = library_.function<wintun::SetLoggerFn>("WintunSetLogger")) {
    (*setLogger)(nullptr);
  }
  WintunLogRelay::set({});
}

Error WindowsWintun::getProcAddress(std::string_view function) {
  Result<void*> found = library_.address(function);
  return found ? Error() : found.error();
}

void WindowsWintun::setLogger(DriverLogger logger) {
  auto setLogger = library_.function<wintun::SetLoggerFn>("WintunSetLogger");
  if (!setLogger) return;  // no library, or one without a logger: nothing can be logged
  // Noted before the move, after which the logger can no longer be asked whether it was empty.
  const bool on = static_cast<bool>(logger);
  WintunLogRelay::set(std::move(logger));
  (*setLogger)(on ? &WintunLogRelay::deliver : nullptr);
}

Result<std::unique_ptr<WintunAdapter>> WindowsWintun::createAdapter(
    std::string_view name, std::string_view tunnelType, const std::optional<Guid>& guid) {
  auto create = library_.function<wintun::CreateAdapterFn>("WintunCreateAdapter");
  if (!create) return create.error();
  // Found before the adapter exists, so that it can always be released.
  auto close = library_.function<wintun::CloseAdapterFn>("WintunCloseAdapter");
  if (!close) return close.error();
  auto getLuid = library_.function<wintun::GetAdapterLuidFn>("WintunGetAdapterLUID");
  if (!getLuid) return getLuid.error();

  const std::u16string wideName = utf8ToUtf16(name);
  const std::u16string wideType = utf8ToUtf16(tunnelType);
  wintun::Guid requested{};
  if (guid) std::memcpy(&requested, guid->bytes.data(), sizeof requested);
  const wintun::AdapterHandle handle =
      (*create)(wideName.c_str(), wideType.c_str(), guid ? &requested : nullptr);
  if (!handle) return Error::system(GetLastError());
  uint64_t luid = 0;
  (*getLuid)(handle, &luid);
  return std::unique_ptr<WintunAdapter>(std::make_unique<Adapter>(library_, *close, handle, luid));
}

Result<uint32_t> WindowsWintun::runningDriverVersion() {
  auto version = library_.function<wintun::GetRunningDriverVersionFn>(
      "WintunGetRunningDriverVersion");
  if (!version) return version.error();
  const uint32_t running = (*version)();
  // Zero is the export's sign of failure and not a version.
  if (running == 0) return Error::system(GetLastError());
  return running;
}

// createAdapter copies the bytes of one type into the other, so their sizes must agree.
static_assert(sizeof(wintun::Guid) == sizeof(Guid::bytes));
static_assert(sizeof(wintun::Guid) == sizeof(GUID));

}  // namespace hl
