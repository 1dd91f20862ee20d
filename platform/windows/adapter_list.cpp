/*
 * Turns the system's linked list of adapters into separate copies, checking each pointer against
 * the caller's buffer before following it. readAdapterList walks the adapters, readAdapter copies
 * one, and readUnicastList and readUnicast gather its addresses, all sharing one Bounds. A broken
 * entry at any depth makes the whole result nullopt, so callers get a complete list or none.
 */
#include "platform/windows/adapter_list.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/windows/mib_rows.h"

namespace hl {
namespace {

// The caller's buffer: what may be read, and nothing else.
class Bounds {
 public:
  Bounds(const void* buffer, size_t size)
      : begin_(static_cast<const uint8_t*>(buffer)), end_(begin_ + size) {}

  bool holds(const void* pointer, size_t bytes) const {
    const auto* p = static_cast<const uint8_t*>(pointer);
    // Compares with the bytes left instead of computing p + bytes, which could overflow: 10 bytes
    // before the end, a request for 10 passes and one for 11 fails.
    return p >= begin_ && p <= end_ && bytes <= static_cast<size_t>(end_ - p);
  }

  // The characters before the terminator; nothing when the text runs past the buffer.
  template <typename Char>
  std::optional<std::basic_string<Char>> text(const Char* start) const {
    // A null pointer counts as empty text, not as a broken list.
    if (start == nullptr) return std::basic_string<Char>();
    for (const Char* c = start; holds(c, sizeof(Char)); ++c) {
      if (*c == Char{}) return std::basic_string<Char>(start, c);
    }
    return std::nullopt;
  }

  size_t size() const { return static_cast<size_t>(end_ - begin_); }

 private:
  const uint8_t* begin_;
  const uint8_t* end_;
};

// The leading part of the record up to Luid, the last field read here. Reading a later field means
// extending this, since the checks cover these bytes only.
constexpr size_t kAdapterFieldsRead =
    offsetof(IP_ADAPTER_ADDRESSES, Luid) + sizeof(IP_ADAPTER_ADDRESSES::Luid);
constexpr size_t kUnicastFieldsRead = offsetof(IP_ADAPTER_UNICAST_ADDRESS, OnLinkPrefixLength) +
                                      sizeof(IP_ADAPTER_UNICAST_ADDRESS::OnLinkPrefixLength);

// One unicast address; nothing for a family other than IPv4 or IPv6, false for a broken entry.
bool readUnicast(const Bounds& bounds, const IP_ADAPTER_UNICAST_ADDRESS& entry,
                 std::vector<IpPrefix>& out) {
  const SOCKET_ADDRESS& address = entry.Address;
  // Whatever the family, the address must be at least as long as an IPv4 one, so that the family
  // can be read; the longer IPv6 size is checked once the family is known.
  if (address.iSockaddrLength < static_cast<INT>(sizeof(sockaddr_in))) return false;
  const auto length = static_cast<size_t>(address.iSockaddrLength);
  if (!bounds.holds(address.lpSockaddr, length)) return false;
  SOCKADDR_INET copy{};
  std::memcpy(&copy, address.lpSockaddr, std::min(sizeof copy, length));
  if (copy.si_family == AF_INET6 && length < sizeof(sockaddr_in6)) return false;
  std::optional<IpAddress> parsed = addressFrom(copy);
  if (!parsed) return true;
  if (entry.OnLinkPrefixLength > (parsed->isV4() ? 32 : 128)) return false;
  out.push_back({*parsed, entry.OnLinkPrefixLength});
  return true;
}

bool readUnicastList(const Bounds& bounds, const IP_ADAPTER_UNICAST_ADDRESS* entry,
                     std::vector<IpPrefix>& out) {
  // A list that loops back on itself still ends: no more entries than the buffer could hold.
  for (size_t left = bounds.size() / kUnicastFieldsRead; entry != nullptr; --left) {
    // The order matters: the fields must lie inside the buffer before Length is read, and Length
    // must cover them before readUnicast uses them.
    if (left == 0 || !bounds.holds(entry, kUnicastFieldsRead) ||
        entry->Length < kUnicastFieldsRead || !readUnicast(bounds, *entry, out)) {
      return false;
    }
    entry = entry->Next;
  }
  return true;
}

std::optional<AdapterAddresses> readAdapter(const Bounds& bounds, const IP_ADAPTER_ADDRESSES& a) {
  AdapterAddresses out;
  out.luid = a.Luid.Value;
  out.ifIndex = a.IfIndex;
  auto name = bounds.text(a.AdapterName);
  auto friendly = bounds.text(a.FriendlyName);
  auto description = bounds.text(a.Description);
  if (!name || !friendly || !description) return std::nullopt;
  out.adapterName = std::move(*name);
  out.friendlyName.assign(friendly->begin(), friendly->end());
  out.description.assign(description->begin(), description->end());
  // The stated length is capped at the array's size: 20 would copy only its 8 bytes.
  const size_t macLength = std::min<size_t>(a.PhysicalAddressLength, sizeof a.PhysicalAddress);
  out.physicalAddress.assign(a.PhysicalAddress, a.PhysicalAddress + macLength);
  out.ifType = a.IfType;
  out.operStatus = a.OperStatus == IfOperStatusUp ? OperStatus::kUp : OperStatus::kDown;
  out.mtu = a.Mtu;
  out.ipv4Metric = a.Ipv4Metric;
  out.ipv6Metric = a.Ipv6Metric;
  if (!readUnicastList(bounds, a.FirstUnicastAddress, out.unicastAddresses)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<AdapterAddresses>> readAdapterList(const void* buffer, size_t size) {
  const Bounds bounds(buffer, size);
  std::vector<AdapterAddresses> adapters;
  // An empty buffer gives an empty list, which is a valid answer; nullopt is kept for broken data.
  const auto* entry = size == 0 ? nullptr : static_cast<const IP_ADAPTER_ADDRESSES*>(buffer);
  // A buffer too small for even one entry starts with left at 0 and is refused.
  for (size_t left = size / kAdapterFieldsRead; entry != nullptr; --left) {
    if (left == 0 || !bounds.holds(entry, kAdapterFieldsRead) || entry->Length < kAdapterFieldsRead) {
      return std::nullopt;
    }
    std::optional<AdapterAddresses> adapter = readAdapter(bounds, *entry);
    if (!adapter) return std::nullopt;
    adapters.push_back(std::move(*adapter));
    entry = entry->Next;
  }
  return adapters;
}

}  // namespace hl
