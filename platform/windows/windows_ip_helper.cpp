#include "platform/windows/windows_ip_helper.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "platform/windows/adapter_list.h"
#include "platform/windows/iphlpapi_calls.h"
#include "platform/windows/mib_notification.h"
#include "platform/windows/mib_rows.h"

namespace hl {
namespace {

// The adapter list of a machine is some kilobytes; a size far beyond that is not asked for.
constexpr uint32_t kLargestAdapterList = 16u << 20;

using RouteEvent = std::pair<std::optional<RouteRow>, MibNotificationType>;

void WINAPI onRouteChange(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type) {
  try {
    notification_contexts::deliver(context, row, static_cast<MibNotificationType>(type));
  } catch (...) {
    // Nothing may unwind into the system's thread; the notification is lost.
  }
}

// A route notification's row, or none (the initial notification has none); a row of an unknown
// family drops the notification.
bool routeEvent(const void* row, MibNotificationType type, RouteEvent& event) {
  event.second = type;
  if (row == nullptr) return true;
  event.first = routeFrom(*static_cast<const MIB_IPFORWARD_ROW2*>(row));
  return event.first.has_value();
}

}  // namespace

uint32_t WindowsIpHelper::getAdaptersAddresses(uint16_t family, uint32_t flags,
                                               std::vector<AdapterAddresses>& adapters,
                                               uint32_t& size) {
  if (calls_.GetAdaptersAddresses == nullptr) return win::kProcNotFound;
  if (size > kLargestAdapterList) return win::kNotEnoughMemory;
  // Eight-byte units keep the list's 64-bit fields aligned.
  std::vector<uint64_t> buffer((size + 7) / 8);
  ULONG length = size;
  auto* list = buffer.empty() ? nullptr : reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  const ULONG result = calls_.GetAdaptersAddresses(family, flags, nullptr, list, &length);
  if (result == ERROR_BUFFER_OVERFLOW) {
    size = length;
    return win::kBufferOverflow;
  }
  if (result != ERROR_SUCCESS) return result;
  auto read = readAdapterList(list, length > size ? size : length);
  if (!read) return win::kInvalidData;
  adapters = std::move(*read);
  return win::kSuccess;
}

Result<IfRow> WindowsIpHelper::getIfEntry2(uint64_t luid) {
  if (calls_.GetIfEntry2 == nullptr) return Error::system(win::kProcNotFound);
  MIB_IF_ROW2 row{};
  row.InterfaceLuid.Value = luid;
  if (NETIO_STATUS status = calls_.GetIfEntry2(&row)) return Error::system(status);
  return ifRowFrom(row);
}

Result<uint32_t> WindowsIpHelper::getBestInterfaceEx(const IpAddress& destination) {
  if (calls_.GetBestInterfaceEx == nullptr) return Error::system(win::kProcNotFound);
  SOCKADDR_INET address = socketAddressOf(destination);
  DWORD index = 0;
  if (DWORD status = calls_.GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&address), &index)) {
    return Error::system(status);
  }
  return static_cast<uint32_t>(index);
}

Result<BestRoute> WindowsIpHelper::getBestRoute2(uint64_t interfaceLuid, uint32_t interfaceIndex,
                                                 const std::optional<IpAddress>& source,
                                                 const IpAddress& destination,
                                                 uint32_t sortOptions) {
  if (calls_.GetBestRoute2 == nullptr) return Error::system(win::kProcNotFound);
  NET_LUID luid{};
  luid.Value = interfaceLuid;
  const SOCKADDR_INET to = socketAddressOf(destination);
  SOCKADDR_INET from{};
  if (source) from = socketAddressOf(*source);
  MIB_IPFORWARD_ROW2 route{};
  SOCKADDR_INET bestSource{};
  if (NETIO_STATUS status =
          calls_.GetBestRoute2(interfaceLuid != 0 ? &luid : nullptr, interfaceIndex,
                               source ? &from : nullptr, &to, sortOptions, &route, &bestSource)) {
    return Error::system(status);
  }
  std::optional<RouteRow> row = routeFrom(route);
  std::optional<IpAddress> sourceAddress = addressFrom(bestSource);
  if (!row || !sourceAddress) return Error::system(win::kInvalidData);
  return BestRoute{*row, *sourceAddress};
}

uint32_t WindowsIpHelper::resolveIpNetEntry2(NeighbourRow& row,
                                             const std::optional<IpAddress>& source) {
  if (calls_.ResolveIpNetEntry2 == nullptr) return win::kProcNotFound;
  MIB_IPNET_ROW2 native{};
  native.Address = socketAddressOf(row.address);
  native.InterfaceLuid.Value = row.interfaceLuid;
  SOCKADDR_INET from{};
  if (source) from = socketAddressOf(*source);
  const NETIO_STATUS status = calls_.ResolveIpNetEntry2(&native, source ? &from : nullptr);
  const size_t length = std::min<size_t>(native.PhysicalAddressLength, sizeof native.PhysicalAddress);
  row.physicalAddress = {};
  std::memcpy(row.physicalAddress.data(), native.PhysicalAddress,
              std::min(length, row.physicalAddress.size()));
  row.physicalAddressLength = static_cast<uint32_t>(length);
  return status;
}

Result<std::unique_ptr<ChangeRegistration>> WindowsIpHelper::notifyRouteChange2(
    uint16_t family, RouteChangeHandler handler, bool initialNotification) {
  if (calls_.NotifyRouteChange2 == nullptr || calls_.CancelMibChangeNotify2 == nullptr) {
    return Error::system(win::kProcNotFound);
  }
  auto registration = std::make_unique<MibChangeRegistration<RouteEvent>>(
      calls_, "route change handler",
      [handler = std::move(handler)](const RouteEvent& event) {
        handler(event.first ? &*event.first : nullptr, event.second);
      },
      routeEvent);
  HANDLE handle = nullptr;
  if (NETIO_STATUS status = calls_.NotifyRouteChange2(family, onRouteChange, registration->context(),
                                                      initialNotification, &handle)) {
    return Error::system(status);
  }
  registration->setHandle(handle);
  return std::unique_ptr<ChangeRegistration>(std::move(registration));
}

}  // namespace hl
