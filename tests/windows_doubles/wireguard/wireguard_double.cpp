// A wireguard.dll whose adapters are in memory. Every configuration buffer is checked against the
// driver's published layout (record sizes, 8-byte alignment, counts that add up to the length,
// known flags, reserved and padding bytes zero) and kept; WireGuardGetConfiguration answers from
// it. Calls are recorded, also into the file that WIREGUARD_DOUBLE_RECORD names.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/utf.h"
#include "platform/wireguardnt_layout.h"
#include "tests/windows_doubles/double_faults.h"
#include "tests/windows_doubles/failed_creation_log.h"
#include "tests/windows_doubles/network_join.h"
#include "tests/windows_doubles/wireguard/wireguard_double_api.h"

#define DOUBLE_EXPORT extern "C" __declspec(dllexport)

namespace layout = hl::wireguardnt;

namespace wireguard {

// One created adapter, whose address is the handle the program holds. `configuration` keeps the
// bytes of the last accepted set as they came, with the set-only flags still in them, and is empty
// until there is something to keep.
struct Adapter {
  std::string name;
  uint64_t luid;
  bool joined = false;  // the luid is the joined network's
  uint32_t state = kStateDown;
  uint32_t logging = kLogOff;
  std::vector<uint8_t> configuration;
};

}  // namespace wireguard

namespace {

constexpr uint32_t kRunningVersion = 0x00010000;
// The masks of known flags: a bit outside its record's mask makes configurationFault reject the
// whole buffer.
constexpr uint32_t kInterfaceFlags = 0xF;
constexpr uint32_t kPeerFlags = 0xEF;  // 0x10 is unused
constexpr uint32_t kInterfaceReplacePeers = 0x8;
// Together 0xE0. These bits are accepted in a set and cleared from what a read returns.
constexpr uint32_t kPeerSetOnly = 0x20 | 0x40 | 0x80;  // replace allowed IPs, remove, update only
constexpr uint32_t kAllowedIpFlags = 0x1;

std::mutex stateMutex;  // guards adapters and growth
std::list<std::unique_ptr<wireguard::Adapter>> adapters;
// Used only for adapters that join no network, and counted up after each, so that their LUIDs
// differ.
uint64_t nextLuid = 0x0035'0000'0000'0001;
// How many of the coming reads with too small a buffer still add a peer.
uint32_t growth = 0;
// Atomic, so that the callback can be loaded from several threads without stateMutex.
std::atomic<wireguard::LoggerCallback> logger{nullptr};
driver_double::CallBook book(wireguard_double::kRecordVariable, wireguard_double::kFaultsVariable);

// A null string becomes a visible marker, so that a call can be recorded before its arguments are
// checked.
std::string text(const wireguard::Char* units) {
  return units ? hl::utf16UnitsToUtf8(std::u16string_view(units)) : "(null)";
}

// Copies the value out instead of casting the pointer, so that neither alignment nor aliasing
// matters. It checks no bounds: the caller must know that the record is whole.
template <class T>
T field(const uint8_t* record, size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// The range is half open: `to` itself is not looked at, and an empty range counts as zero.
bool zero(const uint8_t* bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::string hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// Why the allowed-IP record is not one the driver takes; empty when it is.
std::string allowedIpFault(const uint8_t* ip) {
  // The family decides how the 16 address bytes at the start of the record are read: IPv4 uses the
  // first four and needs the other twelve to be zero, while IPv6 may use them all.
  const auto family = field<uint16_t>(ip, layout::allowed_ip_field::kAddressFamily);
  const uint8_t cidr = ip[layout::allowed_ip_field::kCidr];
  if (family == layout::kAfInet) {
    if (cidr > 32) return "IPv4 prefix longer than 32";
    if (!zero(ip, 4, 16)) return "IPv4 address with bytes past its fourth";
  } else if (family == layout::kAfInet6) {
    if (cidr > 128) return "IPv6 prefix longer than 128";
  } else {
    return "allowed IP of family " + std::to_string(family);
  }
  if (ip[19] != 0) return "allowed IP padding not zero";
  if (field<uint32_t>(ip, 20) & ~kAllowedIpFlags) return "unknown allowed IP flags";
  return {};
}

// Why the endpoint is not one the driver takes; empty when it is.
std::string endpointFault(const uint8_t* peer) {
  const uint8_t* endpoint = peer + layout::peer_field::kEndpoint;
  const auto family = field<uint16_t>(endpoint, layout::sockaddr_field::kFamily);
  // Without this flag the endpoint is not in use, so neither its family nor its bytes are checked.
  if (!(field<uint32_t>(peer, layout::peer_field::kFlags) & layout::kPeerHasEndpoint)) return {};
  // Family, port and address take the first 8 bytes of an IPv4 endpoint. The space is as large as
  // an IPv6 socket address, 28 bytes, and the rest of it must be zero.
  if (family == layout::kAfInet) return zero(endpoint, 8, 28) ? "" : "IPv4 endpoint with stray bytes";
  if (family == layout::kAfInet6) return {};
  return "endpoint of family " + std::to_string(family);
}

// Why the buffer is not a configuration the driver takes; empty when it is.
std::string configurationFault(const void* buffer, uint32_t bytes) {
  // Checks run from the outside in, and each length check comes before the reads that depend on
  // it. The first fault found is the one reported.
  if (reinterpret_cast<uintptr_t>(buffer) % 8 != 0) return "buffer not 8-byte aligned";
  const auto* config = static_cast<const uint8_t*>(buffer);
  if (bytes < layout::kInterfaceSize) return "shorter than the interface record";
  if (field<uint32_t>(config, layout::interface_field::kFlags) & ~kInterfaceFlags) {
    return "unknown interface flags";
  }
  // The gaps after the fields: two bytes before the peer count, and four that round the record up
  // to a multiple of 8.
  if (!zero(config, 70, 72) || !zero(config, 76, 80)) return "interface padding not zero";
  const auto peers = field<uint32_t>(config, layout::interface_field::kPeersCount);
  size_t offset = layout::kInterfaceSize;
  for (uint32_t p = 0; p < peers; ++p) {
    const std::string which = "peer " + std::to_string(p) + ": ";
    // `offset` moves only past records already found to fit, so it never exceeds `bytes` and the
    // subtraction cannot wrap. A huge peer count therefore ends here at the first missing record.
    if (bytes - offset < layout::kPeerSize) return which + "past the buffer's end";
    const uint8_t* peer = config + offset;
    if (field<uint32_t>(peer, layout::peer_field::kFlags) & ~kPeerFlags) {
      return which + "unknown flags";
    }
    if (field<uint32_t>(peer, layout::peer_field::kReserved) != 0) return which + "reserved not zero";
    if (!zero(peer, 74, 76) || !zero(peer, 132, 136)) return which + "padding not zero";
    if (std::string fault = endpointFault(peer); !fault.empty()) return which + fault;
    const auto ips = field<uint32_t>(peer, layout::peer_field::kAllowedIpsCount);
    // A peer's allowed IPs follow it directly, so the next peer's place is known only after they
    // have been walked.
    offset += layout::kPeerSize;
    for (uint32_t i = 0; i < ips; ++i) {
      if (bytes - offset < layout::kAllowedIpSize) return which + "allowed IPs past the end";
      if (std::string fault = allowedIpFault(config + offset); !fault.empty()) return which + fault;
      offset += layout::kAllowedIpSize;
    }
  }
  // Bytes left over after the last counted record are a fault too. With records of 80, 136 and 24
  // bytes, one peer with two allowed IPs must take exactly 80 + 136 + 2 * 24 = 264.
  if (offset != bytes) return "length " + std::to_string(bytes) + " where the records take " +
                              std::to_string(offset);
  return {};
}

// What a read gives: the kept configuration without the flags that only a set has.
std::vector<uint8_t> answerOf(std::vector<uint8_t> config) {
  // `config` is a copy, so the kept bytes stay as they were set. An adapter never configured
  // answers with one zeroed interface record, which counts no peers.
  if (config.empty()) config.resize(layout::kInterfaceSize);
  auto clear = [&](size_t at, uint32_t flags) {
    const uint32_t value = field<uint32_t>(config.data(), at) & ~flags;
    std::memcpy(config.data() + at, &value, sizeof value);
  };
  clear(layout::interface_field::kFlags, kInterfaceReplacePeers);
  size_t offset = layout::kInterfaceSize;
  // The walk needs no bounds checks, because the kept bytes either passed configurationFault or
  // were extended by addPeer with a whole record.
  while (offset < config.size()) {
    // For example, peer flags 0x21 are read back as 0x01.
    clear(offset + layout::peer_field::kFlags, kPeerSetOnly);
    const auto ips = field<uint32_t>(config.data(), offset + layout::peer_field::kAllowedIpsCount);
    offset += layout::kPeerSize + ips * layout::kAllowedIpSize;
  }
  return config;
}

// One more peer without allowed IPs at the end of the kept configuration.
void addPeer(std::vector<uint8_t>& config) {
  if (config.empty()) config.resize(layout::kInterfaceSize);
  // The count has to rise together with the size: answerOf walks by size, but a reader of the
  // answer goes by the count.
  const uint32_t peers = field<uint32_t>(config.data(), layout::interface_field::kPeersCount) + 1;
  std::memcpy(config.data() + layout::interface_field::kPeersCount, &peers, sizeof peers);
  // The old end is where the new record starts. resize fills it with zeros, which gives it an
  // allowed-IP count of 0 and valid padding.
  const size_t at = config.size();
  config.resize(at + layout::kPeerSize);
  // Writes only the first byte of the flags, which is the lowest one on little-endian Windows.
  config[at + layout::peer_field::kFlags] = layout::kPeerHasPublicKey;
}

}  // namespace

DOUBLE_EXPORT void WireGuardSetLogger(wireguard::LoggerCallback callback) {
  book.record(callback ? "WireGuardSetLogger callback=set" : "WireGuardSetLogger callback=null");
  // Null is stored like any other value; the creation message and WireGuardDoubleLog test for it
  // before they call.
  logger.store(callback);
}

DOUBLE_EXPORT wireguard::AdapterHandle WireGuardCreateAdapter(const wireguard::Char* name,
                                                              const wireguard::Char* tunnelType,
                                                              const wireguard::Guid* guid) {
  char requested[16] = "null";
  if (guid) std::snprintf(requested, sizeof requested, "%08X", guid->data1);
  // Recorded before the injected failure and the argument checks, so that refused calls show in
  // the record too. Of the GUID only the first eight hex digits are kept.
  book.record("WireGuardCreateAdapter name=" + text(name) + " type=" + text(tunnelType) +
              " guid=" + requested);
  if (book.failsNow("WireGuardCreateAdapter")) {
    driver_double::logFailedCreation(logger.load(), wireguard::LoggerLevel::kError);
    return nullptr;
  }
  // The null tests come first because length() reads through the pointer. The limit is 127 UTF-16
  // units without the terminator.
  if (!name || !tunnelType || std::char_traits<char16_t>::length(name) > 127) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Called before stateMutex is taken: the mutex is not recursive, so a callback that called back
  // into an export that locks it would otherwise deadlock.
  if (wireguard::LoggerCallback callback = logger.load()) {
    const std::u16string message = u"Created adapter " + std::u16string(name);
    callback(wireguard::LoggerLevel::kInfo, 133444555666777888ull, message.c_str());
  }
  const std::optional<uint64_t> joined = driver_double::joinNetwork(name, guid);
  std::lock_guard lock(stateMutex);
  adapters.push_back(std::make_unique<wireguard::Adapter>());
  adapters.back()->name = text(name);
  // A joined network's LUID takes precedence, and the counter then stays where it is for the next
  // adapter without one.
  adapters.back()->luid = joined.value_or(nextLuid);
  adapters.back()->joined = joined.has_value();
  if (!joined) ++nextLuid;
  // The list holds pointers, so this handle stays valid while other adapters come and go, until
  // WireGuardCloseAdapter frees it.
  return adapters.back().get();
}

DOUBLE_EXPORT void WireGuardCloseAdapter(wireguard::AdapterHandle adapter) {
  book.record("WireGuardCloseAdapter");
  std::lock_guard lock(stateMutex);
  // Must come before the removal, which frees the adapter whose LUID is read here. A null handle
  // skips this and matches nothing below.
  if (adapter != nullptr && adapter->joined) driver_double::leaveNetwork(adapter->luid);
  adapters.remove_if([&](const auto& a) { return a.get() == adapter; });
}

// Takes no lock, since the LUID does not change after creation. The handle must be of an adapter
// still open.
DOUBLE_EXPORT void WireGuardGetAdapterLUID(wireguard::AdapterHandle adapter, uint64_t* luid) {
  book.record("WireGuardGetAdapterLUID");
  *luid = adapter->luid;
}

DOUBLE_EXPORT uint32_t WireGuardGetRunningDriverVersion() {
  book.record("WireGuardGetRunningDriverVersion");
  // 0 is the failure value here, as the return value is the version itself.
  if (book.failsNow("WireGuardGetRunningDriverVersion")) return 0;
  return kRunningVersion;
}

// The variant that lacks this export shows what a program does with an incomplete library.
#ifndef WIREGUARD_DOUBLE_LACKS_ADAPTER_LOGGING
DOUBLE_EXPORT wireguard::Bool WireGuardSetAdapterLogging(wireguard::AdapterHandle adapter,
                                                         uint32_t logState) {
  book.record("WireGuardSetAdapterLogging state=" + std::to_string(logState));
  if (book.failsNow("WireGuardSetAdapterLogging")) return FALSE;
  // States 0 to 2 are taken; a refused one leaves the earlier state in place.
  if (logState > 2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(stateMutex);
  adapter->logging = logState;
  return TRUE;
}
#endif

DOUBLE_EXPORT wireguard::Bool WireGuardSetAdapterState(wireguard::AdapterHandle adapter,
                                                       uint32_t state) {
  book.record("WireGuardSetAdapterState state=" + std::to_string(state));
  if (book.failsNow("WireGuardSetAdapterState")) return FALSE;
  // kStateUp is the highest state taken, and anything above it changes nothing.
  if (state > wireguard::kStateUp) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(stateMutex);
  adapter->state = state;
  return TRUE;
}

DOUBLE_EXPORT wireguard::Bool WireGuardGetAdapterState(wireguard::AdapterHandle adapter,
                                                       uint32_t* state) {
  book.record("WireGuardGetAdapterState");
  if (book.failsNow("WireGuardGetAdapterState")) return FALSE;
  std::lock_guard lock(stateMutex);
  *state = adapter->state;
  return TRUE;
}

DOUBLE_EXPORT wireguard::Bool WireGuardSetConfiguration(wireguard::AdapterHandle adapter,
                                                        const void* configuration,
                                                        uint32_t bytes) {
  // Checked before recording, so that the record holds either the accepted bytes in hex or the
  // reason they were rejected.
  const std::string fault = configurationFault(configuration, bytes);
  book.record("WireGuardSetConfiguration bytes=" + std::to_string(bytes) +
              (fault.empty() ? " " + hex(static_cast<const uint8_t*>(configuration), bytes)
                             : " rejected: " + fault));
  // An injected failure comes before the verdict on the buffer. Either way the kept configuration
  // is untouched.
  if (book.failsNow("WireGuardSetConfiguration")) return FALSE;
  if (!fault.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* first = static_cast<const uint8_t*>(configuration);
  std::lock_guard lock(stateMutex);
  // The new bytes replace the kept ones whole; nothing is merged peer by peer, whatever the flags
  // ask for.
  adapter->configuration.assign(first, first + bytes);
  return TRUE;
}

DOUBLE_EXPORT wireguard::Bool WireGuardGetConfiguration(wireguard::AdapterHandle adapter,
                                                        void* configuration, uint32_t* bytes) {
  book.record("WireGuardGetConfiguration bytes=" + std::to_string(*bytes));
  if (book.failsNow("WireGuardGetConfiguration")) return FALSE;
  std::lock_guard lock(stateMutex);
  // Built under the lock, so that the size compared and the bytes copied belong to the same
  // configuration.
  const std::vector<uint8_t> answer = answerOf(adapter->configuration);
  if (*bytes < answer.size()) {
    *bytes = static_cast<uint32_t>(answer.size());
    // The peer is added after the size was reported, so a retry with exactly that size is too
    // small again. With growth 1 and nothing configured, a read with 0 bytes reports 80 and adds a
    // 136-byte peer; the retry with 80 reports 216, and the one with 216 succeeds.
    if (growth > 0) {
      --growth;
      addPeer(adapter->configuration);
    }
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  // Only the answer's own size is written, and *bytes then tells the caller how much of a larger
  // buffer was filled.
  std::memcpy(configuration, answer.data(), answer.size());
  *bytes = static_cast<uint32_t>(answer.size());
  return TRUE;
}

// The test's side.

DOUBLE_EXPORT void WireGuardDoubleReset() {
  // Adapters, their configurations, the logger and the LUID counter all outlive a reset.
  book.clear();
  std::lock_guard lock(stateMutex);
  growth = 0;
}

DOUBLE_EXPORT uint32_t WireGuardDoubleRecord(char* buffer, uint32_t size) {
  return driver_double::copyOut(book.text(), buffer, size);
}

DOUBLE_EXPORT void WireGuardDoubleFailCall(const char* function, uint32_t nth, uint32_t error) {
  // Takes effect where the named function asks book.failsNow. Setting the logger, closing an
  // adapter and getting its LUID do not ask, so they cannot be made to fail.
  book.failCall(function, nth, error);
}

DOUBLE_EXPORT void WireGuardDoubleLog(int32_t level, const wireguard::Char* message,
                                      uint32_t threads) {
  std::vector<std::thread> loggers;
  for (uint32_t i = 0; i < threads; ++i) {
    // The lambda copies the pointer, not the text. That is enough because every thread is joined
    // before the return, so `message` has to live only as long as this call.
    loggers.emplace_back([=] {
      if (wireguard::LoggerCallback callback = logger.load()) {
        callback(static_cast<wireguard::LoggerLevel>(level), 133444555666777888ull, message);
      }
    });
  }
  for (std::thread& thread : loggers) thread.join();
}

DOUBLE_EXPORT void WireGuardDoubleGrowOnRead(uint32_t times) {
  std::lock_guard lock(stateMutex);
  // Replaces what was left of an earlier request instead of adding to it; 0 turns the growth off.
  growth = times;
}

// The exports keep the shapes the program and the test bind them as.
static_assert(std::is_same_v<decltype(&WireGuardSetLogger), wireguard::SetLoggerFn>);
// An extern "C" export carries no types in its name, so a changed parameter would go unnoticed
// when bound by name; here it stops the build.
static_assert(std::is_same_v<decltype(&WireGuardCreateAdapter), wireguard::CreateAdapterFn>);
static_assert(std::is_same_v<decltype(&WireGuardCloseAdapter), wireguard::CloseAdapterFn>);
static_assert(std::is_same_v<decltype(&WireGuardGetAdapterLUID), wireguard::GetAdapterLuidFn>);
static_assert(std::is_same_v<decltype(&WireGuardGetRunningDriverVersion),
                             wireguard::GetRunningDriverVersionFn>);
#ifndef WIREGUARD_DOUBLE_LACKS_ADAPTER_LOGGING
// Needs the same condition as the export itself, since the variant without it has no such name to
// check.
static_assert(std::is_same_v<decltype(&WireGuardSetAdapterLogging),
                             wireguard::SetAdapterLoggingFn>);
#endif
static_assert(std::is_same_v<decltype(&WireGuardSetAdapterState), wireguard::SetAdapterStateFn>);
static_assert(std::is_same_v<decltype(&WireGuardGetAdapterState), wireguard::GetAdapterStateFn>);
static_assert(std::is_same_v<decltype(&WireGuardSetConfiguration),
                             wireguard::SetConfigurationFn>);
static_assert(std::is_same_v<decltype(&WireGuardGetConfiguration),
                             wireguard::GetConfigurationFn>);
static_assert(std::is_same_v<decltype(&WireGuardDoubleReset), wireguard_double::ResetFn>);
static_assert(std::is_same_v<decltype(&WireGuardDoubleRecord), wireguard_double::RecordFn>);
static_assert(std::is_same_v<decltype(&WireGuardDoubleFailCall), wireguard_double::FailCallFn>);
static_assert(std::is_same_v<decltype(&WireGuardDoubleLog), wireguard_double::LogFn>);
static_assert(std::is_same_v<decltype(&WireGuardDoubleGrowOnRead),
                             wireguard_double::GrowOnReadFn>);
