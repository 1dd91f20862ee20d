#include "platform/windows/windows_ip_config.h"

#include "platform/windows/dns_fallback.h"
#include "platform/windows/iphlpapi_calls.h"
#include "platform/windows/mib_notification.h"
#include "platform/windows/mib_rows.h"
#include "platform/windows/mib_table.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

using InterfaceEvent = std::pair<IpInterfaceRow, MibNotificationType>;

void WINAPI onInterfaceChange(PVOID context, PMIB_IPINTERFACE_ROW row,
                              MIB_NOTIFICATION_TYPE type) {
  try {
    notification_contexts::deliver(context, row, static_cast<MibNotificationType>(type));
  } catch (...) {
    // Nothing may unwind into the system's thread; the notification is lost.
  }
}

// Interface notifications always carry a row; one without, or of an unknown family, is dropped.
bool interfaceEvent(const void* row, MibNotificationType type, InterfaceEvent& event) {
  if (row == nullptr) return false;
  std::optional<IpInterfaceRow> copy = ipInterfaceFrom(*static_cast<const MIB_IPINTERFACE_ROW*>(row));
  if (!copy) return false;
  event = {*copy, type};
  return true;
}

Error statusError(NETIO_STATUS status) { return status ? Error::system(status) : Error(); }

Result<MIB_IPINTERFACE_ROW> readIpInterface(const IphlpapiCalls& calls, uint16_t family,
                                            uint64_t luid) {
  if (calls.GetIpInterfaceEntry == nullptr) return Error::system(win::kProcNotFound);
  MIB_IPINTERFACE_ROW row{};
  row.Family = family;
  row.InterfaceLuid.Value = luid;
  if (NETIO_STATUS status = calls.GetIpInterfaceEntry(&row)) return Error::system(status);
  return row;
}

}  // namespace

Result<IpInterfaceRow> WindowsIpConfig::getIpInterfaceEntry(uint16_t family, uint64_t luid) {
  Result<MIB_IPINTERFACE_ROW> row = readIpInterface(calls_, family, luid);
  if (!row) return row.error();
  std::optional<IpInterfaceRow> converted = ipInterfaceFrom(*row);
  if (!converted) return Error::system(win::kInvalidData);
  return *converted;
}

Error WindowsIpConfig::setIpInterfaceEntry(const IpInterfaceRow& row) {
  if (calls_.SetIpInterfaceEntry == nullptr) return Error::system(win::kProcNotFound);
  Result<MIB_IPINTERFACE_ROW> current = readIpInterface(calls_, row.family, row.interfaceLuid);
  if (!current) return current.error();
  fillIpInterface(row, *current);
  return statusError(calls_.SetIpInterfaceEntry(&*current));
}

Result<std::unique_ptr<ChangeRegistration>> WindowsIpConfig::notifyIpInterfaceChange(
    uint16_t family, InterfaceChangeHandler handler) {
  if (calls_.NotifyIpInterfaceChange == nullptr || calls_.CancelMibChangeNotify2 == nullptr) {
    return Error::system(win::kProcNotFound);
  }
  auto registration = std::make_unique<MibChangeRegistration<InterfaceEvent>>(
      calls_, "interface change handler",
      [handler = std::move(handler)](const InterfaceEvent& event) {
        handler(event.first, event.second);
      },
      interfaceEvent);
  HANDLE handle = nullptr;
  if (NETIO_STATUS status = calls_.NotifyIpInterfaceChange(family, onInterfaceChange,
                                                           registration->context(), FALSE,
                                                           &handle)) {
    return Error::system(status);
  }
  registration->setHandle(handle);
  return std::unique_ptr<ChangeRegistration>(std::move(registration));
}

Result<std::vector<UnicastAddressRow>> WindowsIpConfig::getUnicastIpAddressTable(uint16_t family) {
  return readMibTable<MIB_UNICASTIPADDRESS_TABLE, UnicastAddressRow>(
      calls_, calls_.GetUnicastIpAddressTable, family, unicastAddressFrom);
}

Error WindowsIpConfig::createUnicastIpAddressEntry(const UnicastAddressRow& row) {
  if (calls_.InitializeUnicastIpAddressEntry == nullptr ||
      calls_.CreateUnicastIpAddressEntry == nullptr) {
    return Error::system(win::kProcNotFound);
  }
  MIB_UNICASTIPADDRESS_ROW native;
  calls_.InitializeUnicastIpAddressEntry(&native);
  fillUnicastAddress(row, native);
  return statusError(calls_.CreateUnicastIpAddressEntry(&native));
}

Error WindowsIpConfig::deleteUnicastIpAddressEntry(const UnicastAddressRow& row) {
  if (calls_.DeleteUnicastIpAddressEntry == nullptr) return Error::system(win::kProcNotFound);
  MIB_UNICASTIPADDRESS_ROW native{};
  fillUnicastAddress(row, native);
  return statusError(calls_.DeleteUnicastIpAddressEntry(&native));
}

Result<std::vector<RouteRow>> WindowsIpConfig::getIpForwardTable2(uint16_t family) {
  return readMibTable<MIB_IPFORWARD_TABLE2, RouteRow>(calls_, calls_.GetIpForwardTable2, family,
                                                      routeFrom);
}

Error WindowsIpConfig::createIpForwardEntry2(const RouteRow& row) {
  if (calls_.InitializeIpForwardEntry == nullptr || calls_.CreateIpForwardEntry2 == nullptr) {
    return Error::system(win::kProcNotFound);
  }
  MIB_IPFORWARD_ROW2 native;
  calls_.InitializeIpForwardEntry(&native);
  fillRoute(row, native);
  return statusError(calls_.CreateIpForwardEntry2(&native));
}

Error WindowsIpConfig::deleteIpForwardEntry2(const RouteRow& row) {
  if (calls_.DeleteIpForwardEntry2 == nullptr) return Error::system(win::kProcNotFound);
  MIB_IPFORWARD_ROW2 native{};
  fillRoute(row, native);
  return statusError(calls_.DeleteIpForwardEntry2(&native));
}

Error WindowsIpConfig::setInterfaceDnsSettings(uint64_t luid, uint16_t family,
                                               const std::string& nameServers,
                                               const std::string& searchList) {
  if (calls_.SetInterfaceDnsSettings == nullptr || calls_.ConvertInterfaceLuidToGuid == nullptr) {
    return Error::system(win::kProcNotFound);
  }
  NET_LUID netLuid{};
  netLuid.Value = luid;
  GUID guid{};
  if (NETIO_STATUS status = calls_.ConvertInterfaceLuidToGuid(&netLuid, &guid)) {
    return Error::system(status);
  }
  std::wstring servers = wideText(nameServers);
  std::wstring search = wideText(searchList);
  DnsInterfaceSettings settings{};
  settings.Version = kDnsInterfaceSettingsVersion1;
  settings.Flags = kDnsSettingNameServer | kDnsSettingSearchList |
                   (family == kAfInet6 ? kDnsSettingIpv6 : 0);
  settings.NameServer = servers.data();
  settings.SearchList = search.data();
  return statusError(calls_.SetInterfaceDnsSettings(guid, &settings));
}

Error WindowsIpConfig::setDnsServersThroughNetsh(uint64_t luid, uint16_t family,
                                                 const std::vector<IpAddress>& servers) {
  return setDnsServersWithNetsh(calls_, processes_, luid, family, servers);
}

Error WindowsIpConfig::setInterfaceDomain(uint64_t luid, const std::string& domain) {
  return setAdapterDomain(calls_, luid, domain);
}

}  // namespace hl
