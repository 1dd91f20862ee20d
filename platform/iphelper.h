// The IP Helper port: the machine's network state as iphlpapi.dll presents it (adapters,
// addresses, routes, neighbours) and its route-change notification.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace hl {

// Address families as Windows numbers them.
inline constexpr uint16_t kAfUnspec = 0;
inline constexpr uint16_t kAfInet = 2;
inline constexpr uint16_t kAfInet6 = 23;

// IANA ifType values the system treats specially.
namespace if_type {
inline constexpr uint32_t kEthernet = 6;
inline constexpr uint32_t kPpp = 23;
inline constexpr uint32_t kSoftwareLoopback = 24;
inline constexpr uint32_t kPropVirtual = 53;
inline constexpr uint32_t kTunnel = 131;
}  // namespace if_type

enum class OperStatus : uint32_t { kUp = 1, kDown = 2 };

// GetAdaptersAddresses flags.
inline constexpr uint32_t kGaaSkipUnicast = 0x1;

// One IP_ADAPTER_ADDRESSES entry: the fields the system reads.
struct AdapterAddresses {
  uint64_t luid = 0;
  uint32_t ifIndex = 0;
  std::string adapterName;        // braced GUID text
  std::u16string friendlyName;    // the alias
  std::u16string description;
  std::vector<uint8_t> physicalAddress;
  uint32_t ifType = 0;
  OperStatus operStatus = OperStatus::kDown;
  uint32_t mtu = 0;
  uint32_t ipv4Metric = 0;
  uint32_t ipv6Metric = 0;
  std::vector<IpPrefix> unicastAddresses;  // empty when kGaaSkipUnicast is given
};

// One MIB_IPFORWARD_ROW2: the fields the system reads or writes.
struct RouteRow {
  uint64_t interfaceLuid = 0;
  uint32_t interfaceIndex = 0;
  IpPrefix destination;
  IpAddress nextHop;
  uint32_t metric = 0;
};

// One MIB_IF_ROW2: the fields the system reads.
struct IfRow {
  uint64_t interfaceLuid = 0;
  uint32_t interfaceIndex = 0;
  std::u16string alias;
  OperStatus operStatus = OperStatus::kDown;
  uint32_t mtu = 0;
};

struct BestRoute {
  RouteRow route;
  IpAddress source;
};

// One MIB_IPNET_ROW2: the fields the system reads or writes.
struct NeighbourRow {
  IpAddress address;
  uint64_t interfaceLuid = 0;
  std::array<uint8_t, 32> physicalAddress{};
  uint32_t physicalAddressLength = 0;
};

enum class MibNotificationType : uint32_t {
  kParameter = 0,
  kAddInstance = 1,
  kDeleteInstance = 2,
  kInitial = 3,
};

// A change-notification registration. Destroying it cancels the registration
// (CancelMibChangeNotify2) and waits until running handler calls have returned, so it must not be
// destroyed from inside its own handler.
class ChangeRegistration {
 public:
  virtual ~ChangeRegistration() = default;
};

using RouteChangeHandler = std::function<void(const RouteRow* row, MibNotificationType type)>;

class IpHelper {
 public:
  virtual ~IpHelper() = default;

  // GetAdaptersAddresses: fills `adapters` when `size` (bytes) is large enough and returns 0;
  // otherwise returns ERROR_BUFFER_OVERFLOW with `size` set to what the list needs. Non-blocking.
  virtual uint32_t getAdaptersAddresses(uint16_t family, uint32_t flags,
                                        std::vector<AdapterAddresses>& adapters,
                                        uint32_t& size) = 0;

  // GetIfEntry2: the interface with `luid`; ERROR_FILE_NOT_FOUND when there is none. Non-blocking.
  virtual Result<IfRow> getIfEntry2(uint64_t luid) = 0;

  // GetBestInterfaceEx: index of the interface that the best route to `destination` leaves by.
  virtual Result<uint32_t> getBestInterfaceEx(const IpAddress& destination) = 0;

  // GetBestRoute2: best route to `destination` and the source address to use; `interfaceLuid`
  // (or `interfaceIndex`) restricts the search to one interface when non-zero.
  virtual Result<BestRoute> getBestRoute2(uint64_t interfaceLuid, uint32_t interfaceIndex,
                                          const std::optional<IpAddress>& source,
                                          const IpAddress& destination, uint32_t sortOptions) = 0;

  // ResolveIpNetEntry2: fills the row's physical address from the neighbour cache or the wire.
  virtual uint32_t resolveIpNetEntry2(NeighbourRow& row,
                                      const std::optional<IpAddress>& source) = 0;

  // NotifyRouteChange2: calls `handler` on a thread of the notifier for every route change of
  // `family` (kAfUnspec: both) until the registration is destroyed.
  virtual Result<std::unique_ptr<ChangeRegistration>> notifyRouteChange2(
      uint16_t family, RouteChangeHandler handler, bool initialNotification) = 0;
};

}  // namespace hl
