// The iphlpapi.dll calls the IP Helper backend makes, as one table of functions bound by name at
// run time: Wine and older Windows lack some of them, and a missing one must fail its call with
// ERROR_PROC_NOT_FOUND rather than stop the program from loading.
#pragma once

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "platform/windows/iphlpapi_library.h"

namespace hl {

// SetInterfaceDnsSettings and its settings, which MinGW's headers lack (Windows 10 2004 and later).
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
inline constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
inline constexpr ULONG64 kDnsSettingIpv6 = 0x1;
inline constexpr ULONG64 kDnsSettingNameServer = 0x2;
inline constexpr ULONG64 kDnsSettingSearchList = 0x4;

struct IphlpapiCalls {
  ULONG(WINAPI* GetAdaptersAddresses)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
  NETIO_STATUS(WINAPI* GetIfEntry2)(PMIB_IF_ROW2);
  DWORD(WINAPI* GetBestInterfaceEx)(struct sockaddr*, PDWORD);
  NETIO_STATUS(WINAPI* GetBestRoute2)(NET_LUID*, NET_IFINDEX, const SOCKADDR_INET*,
                                      const SOCKADDR_INET*, ULONG, PMIB_IPFORWARD_ROW2,
                                      SOCKADDR_INET*);
  NETIO_STATUS(WINAPI* ResolveIpNetEntry2)(PMIB_IPNET_ROW2, const SOCKADDR_INET*);
  NETIO_STATUS(WINAPI* GetIpInterfaceEntry)(PMIB_IPINTERFACE_ROW);
  NETIO_STATUS(WINAPI* SetIpInterfaceEntry)(PMIB_IPINTERFACE_ROW);
  NETIO_STATUS(WINAPI* GetUnicastIpAddressTable)(ADDRESS_FAMILY, PMIB_UNICASTIPADDRESS_TABLE*);
  VOID(WINAPI* InitializeUnicastIpAddressEntry)(PMIB_UNICASTIPADDRESS_ROW);
  NETIO_STATUS(WINAPI* CreateUnicastIpAddressEntry)(const MIB_UNICASTIPADDRESS_ROW*);
  NETIO_STATUS(WINAPI* DeleteUnicastIpAddressEntry)(const MIB_UNICASTIPADDRESS_ROW*);
  NETIO_STATUS(WINAPI* GetIpForwardTable2)(ADDRESS_FAMILY, PMIB_IPFORWARD_TABLE2*);
  VOID(WINAPI* InitializeIpForwardEntry)(PMIB_IPFORWARD_ROW2);
  NETIO_STATUS(WINAPI* CreateIpForwardEntry2)(const MIB_IPFORWARD_ROW2*);
  NETIO_STATUS(WINAPI* DeleteIpForwardEntry2)(const MIB_IPFORWARD_ROW2*);
  VOID(WINAPI* FreeMibTable)(PVOID);
  NETIO_STATUS(WINAPI* ConvertInterfaceLuidToGuid)(const NET_LUID*, GUID*);
  NETIO_STATUS(WINAPI* ConvertInterfaceLuidToIndex)(const NET_LUID*, PNET_IFINDEX);
  DWORD(WINAPI* SetInterfaceDnsSettings)(GUID, const DnsInterfaceSettings*);
  NETIO_STATUS(WINAPI* NotifyRouteChange2)(ADDRESS_FAMILY, PIPFORWARD_CHANGE_CALLBACK, PVOID,
                                           BOOLEAN, HANDLE*);
  NETIO_STATUS(WINAPI* NotifyIpInterfaceChange)(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK,
                                                PVOID, BOOLEAN, HANDLE*);
  NETIO_STATUS(WINAPI* CancelMibChangeNotify2)(HANDLE);
  DWORD(WINAPI* GetExtendedTcpTable)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);
  DWORD(WINAPI* GetExtendedUdpTable)(PVOID, PDWORD, BOOL, ULONG, UDP_TABLE_CLASS, ULONG);
  DWORD(WINAPI* GetOwnerModuleFromTcpEntry)
  (PMIB_TCPROW_OWNER_MODULE, TCPIP_OWNER_MODULE_INFO_CLASS, PVOID, PDWORD);
  DWORD(WINAPI* GetOwnerModuleFromTcp6Entry)
  (PMIB_TCP6ROW_OWNER_MODULE, TCPIP_OWNER_MODULE_INFO_CLASS, PVOID, PDWORD);
  DWORD(WINAPI* GetOwnerModuleFromUdpEntry)
  (PMIB_UDPROW_OWNER_MODULE, TCPIP_OWNER_MODULE_INFO_CLASS, PVOID, PDWORD);
  DWORD(WINAPI* GetOwnerModuleFromUdp6Entry)
  (PMIB_UDP6ROW_OWNER_MODULE, TCPIP_OWNER_MODULE_INFO_CLASS, PVOID, PDWORD);
};

}  // namespace hl
