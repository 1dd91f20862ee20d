/*
 * Forwards adapter calls to the exports of the WireGuard driver library: a method finds its export
 * by name, returns the lookup's error if there is one, and turns a failed call into the system's
 * last error. Adapters are plain handles with no owning object, so the caller must pass what
 * createAdapter returned to closeAdapter when done. Configurations cross as raw bytes, through
 * 8-byte aligned memory in both directions. Log messages go through a static relay, which the
 * destructor empties after taking the callback back from the library.
 */
#include "platform/windows/windows_wireguardnt.h"

#include <windows.h>

#include <cstring>

#include "base/utf.h"
#include "platform/windows/driver_log_relay.h"
#include "platform/wireguardnt_abi.h"

namespace hl {
namespace {

// A tag different from Wintun's makes this a separate relay type, so setting one library's logger
// does not replace the other's.
struct WireGuardTag;
using WireGuardLogRelay = DriverLogRelay<WireGuardTag>;

// The driver's records are 8-byte aligned, and so must the buffer be that holds them.
using AlignedBuffer = std::vector<uint64_t>;

// The size can grow between asking and reading (a peer added meanwhile); past this many rounds the
// driver is not settling and the read gives up instead of looping for ever.
constexpr int kReadAttempts = 32;
// A first guess in bytes: a longer configuration costs at least one more call.
constexpr uint32_t kFirstReadSize = 4096;

// Undoes the cast at the end of createAdapter. A handle from elsewhere is not noticed here.
wireguard::AdapterHandle adapterOf(WireGuardAdapterHandle handle) {
  return reinterpret_cast<wireguard::AdapterHandle>(static_cast<uintptr_t>(handle));
}

// Takes the export's result directly as its argument, so that no other call comes between the
// failure and GetLastError and changes the code.
Error failedUnless(wireguard::Bool result) {
  return result ? Error() : Error::system(GetLastError());
}

}  // namespace

WindowsWireGuardNt::~WindowsWireGuardNt() {
  if (!library_.loaded()) return;
  if (auto setLogger = library_.function<wireguard::SetLoggerFn>("WireGuardSetLogger")) {
    (*setLogger)(nullptr);
  }
  WireGuardLogRelay::set({});
}

Error WindowsWireGuardNt::getProcAddress(std::string_view function) {
  Result<void*> found = library_.address(function);
  return found ? Error() : found.error();
}

void WindowsWireGuardNt::setLogger(DriverLogger logger) {
  auto setLogger = library_.function<wireguard::SetLoggerFn>("WireGuardSetLogger");
  if (!setLogger) return;  // no library, or one without a logger: nothing can be logged
  // Must be read before the move below, which leaves the logger in an unspecified state.
  const bool on = static_cast<bool>(logger);
  WireGuardLogRelay::set(std::move(logger));
  (*setLogger)(on ? &WireGuardLogRelay::deliver : nullptr);
}

Result<WireGuardAdapterHandle> WindowsWireGuardNt::createAdapter(std::string_view name,
                                                                 std::string_view tunnelType,
                                                                 const Guid& guid) {
  auto create = library_.function<wireguard::CreateAdapterFn>("WireGuardCreateAdapter");
  if (!create) return create.error();
  const std::u16string wideName = utf8ToUtf16(name);
  const std::u16string wideType = utf8ToUtf16(tunnelType);
  wireguard::Guid requested;
  std::memcpy(&requested, guid.bytes.data(), sizeof requested);
  const wireguard::AdapterHandle adapter =
      (*create)(wideName.c_str(), wideType.c_str(), &requested);
  if (!adapter) return Error::system(GetLastError());
  // From here on the caller owns the adapter: nothing in this class remembers the handle or closes
  // it.
  return static_cast<WireGuardAdapterHandle>(reinterpret_cast<uintptr_t>(adapter));
}

Result<uint64_t> WindowsWireGuardNt::getAdapterLuid(WireGuardAdapterHandle adapter) {
  auto getLuid = library_.function<wireguard::GetAdapterLuidFn>("WireGuardGetAdapterLUID");
  if (!getLuid) return getLuid.error();
  uint64_t luid = 0;
  (*getLuid)(adapterOf(adapter), &luid);
  return luid;
}

Result<uint32_t> WindowsWireGuardNt::getRunningDriverVersion() {
  auto version = library_.function<wireguard::GetRunningDriverVersionFn>(
      "WireGuardGetRunningDriverVersion");
  if (!version) return version.error();
  const uint32_t running = (*version)();
  if (running == 0) return Error::system(GetLastError());
  return running;
}

Error WindowsWireGuardNt::setAdapterLogging(WireGuardAdapterHandle adapter, bool on) {
  auto setLogging = library_.function<wireguard::SetAdapterLoggingFn>("WireGuardSetAdapterLogging");
  if (!setLogging) return setLogging.error();
  return failedUnless((*setLogging)(adapterOf(adapter), on ? wireguard::kLogOn : wireguard::kLogOff));
}

Error WindowsWireGuardNt::setConfiguration(WireGuardAdapterHandle adapter,
                                           std::span<const uint8_t> configuration) {
  auto set = library_.function<wireguard::SetConfigurationFn>("WireGuardSetConfiguration");
  if (!set) return set.error();
  const void* records = configuration.data();
  // Declared outside the branch because `records` may point into it until the call below has
  // returned.
  AlignedBuffer aligned;
  if (reinterpret_cast<uintptr_t>(records) % alignof(uint64_t) != 0) {
    // Rounds up to whole 8-byte words: 20 bytes need (20 + 7) / 8 = 3 words. The call still passes
    // 20 as the length, so the padding is not taken for records.
    aligned.resize((configuration.size() + 7) / 8);
    std::memcpy(aligned.data(), configuration.data(), configuration.size());
    records = aligned.data();
  }
  return failedUnless(
      (*set)(adapterOf(adapter), records, static_cast<uint32_t>(configuration.size())));
}

Error WindowsWireGuardNt::setAdapterState(WireGuardAdapterHandle adapter,
                                          WireGuardAdapterState state) {
  auto setState = library_.function<wireguard::SetAdapterStateFn>("WireGuardSetAdapterState");
  if (!setState) return setState.error();
  return failedUnless((*setState)(adapterOf(adapter), static_cast<uint32_t>(state)));
}

Result<WireGuardAdapterState> WindowsWireGuardNt::getAdapterState(WireGuardAdapterHandle adapter) {
  auto getState = library_.function<wireguard::GetAdapterStateFn>("WireGuardGetAdapterState");
  if (!getState) return getState.error();
  uint32_t state = wireguard::kStateDown;
  if (Error error = failedUnless((*getState)(adapterOf(adapter), &state))) return error;
  // Any state other than up is reported as down.
  return state == wireguard::kStateUp ? WireGuardAdapterState::kUp : WireGuardAdapterState::kDown;
}

// Has no way to report an error: if the export is not found, nothing happens and the adapter stays
// open.
void WindowsWireGuardNt::closeAdapter(WireGuardAdapterHandle adapter) {
  if (auto close = library_.function<wireguard::CloseAdapterFn>("WireGuardCloseAdapter")) {
    (*close)(adapterOf(adapter));
  }
}

Result<std::vector<uint8_t>> WindowsWireGuardNt::getConfiguration(WireGuardAdapterHandle adapter) {
  auto get = library_.function<wireguard::GetConfigurationFn>("WireGuardGetConfiguration");
  if (!get) return get.error();
  AlignedBuffer buffer;
  uint32_t bytes = kFirstReadSize;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    // On a retry `bytes` holds the size the driver asked for. If that is 5001, the buffer grows to
    // 626 words, and the capacity passed next is 5008.
    buffer.resize((bytes + 7) / 8);
    const auto capacity = static_cast<uint32_t>(buffer.size() * sizeof(uint64_t));
    // Goes in as the capacity and comes back as the length written or, with ERROR_MORE_DATA, the
    // length needed, so it must be set anew before each call.
    bytes = capacity;
    if ((*get)(adapterOf(adapter), buffer.data(), &bytes)) {
      // A length beyond the capacity would make the copy below read past the end of the buffer.
      if (bytes > capacity) return Error::system(win::kInvalidData);
      const auto* first = reinterpret_cast<const uint8_t*>(buffer.data());
      return std::vector<uint8_t>(first, first + bytes);
    }
    const DWORD error = GetLastError();
    // Too small a buffer is the one failure worth another round; others are returned at once.
    if (error != ERROR_MORE_DATA) return Error::system(error);
  }
  // Reached when the size outgrew the buffer in every round, so the caller gets the same code the
  // driver gave.
  return Error::system(win::kMoreData);
}

}  // namespace hl
