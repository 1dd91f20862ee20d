// What a test may ask of the iphlpapi.dll double beyond the system's own calls: its record, its
// faults, notifications on request and misbehaviour on request.
#pragma once

#include "platform/windows/iphlpapi_calls.h"

namespace iphlpapi_double {

// What a test tells the double inside a program it runs as a process of its own, through the
// program's environment: a file that every call's line is appended to, a file that holds the
// machine's state as text after every change, a file that keeps the state the program found,
// and "Function:nth:code" faults separated by ';'.
inline constexpr char kRecordVariable[] = "IPHLPAPI_DOUBLE_RECORD";
inline constexpr char kStateVariable[] = "IPHLPAPI_DOUBLE_STATE";
inline constexpr char kFoundVariable[] = "IPHLPAPI_DOUBLE_FOUND";
// The Ethernet adapter's interface index (7 without it): a program whose sockets the double's
// routes bind to the Ethernet needs an index the host's own stack knows.
inline constexpr char kEthernetIndexVariable[] = "IPHLPAPI_DOUBLE_ETHERNET_INDEX";
// Set: the Ethernet has no IPv6 default route, for a host that cannot bind a socket's IPv6
// sends to an interface (Wine refuses IPV6_UNICAST_IF).
inline constexpr char kNoIpv6DefaultVariable[] = "IPHLPAPI_DOUBLE_NO_IPV6_DEFAULT_ROUTE";
// A file the test appends changes of the machine to while the program runs, one a line, each
// made once with the notification the system raises for it:
//   remove-default-route <ipv4|ipv6>   the Ethernet's default route of the family goes
//   link-mtu <mtu>                     the Ethernet's link MTU changes (an IPv4 parameter change)
// Other lines (the simulated machine's "advance") are passed over.
inline constexpr char kRequestsVariable[] = "IPHLPAPI_DOUBLE_REQUESTS";
inline constexpr char kFaultsVariable[] = "IPHLPAPI_DOUBLE_FAULTS";

}  // namespace iphlpapi_double

extern "C" {

// Back to the machine it starts with (one Ethernet adapter with IPv4 and IPv6), with no record,
// no faults and no misbehaviour; registrations stay.
typedef void(WINAPI* IphlpDoubleResetFn)();
// Copies the record (one line per call, decoded arguments) into `buffer`; the length it needs.
typedef size_t(WINAPI* IphlpDoubleRecordFn)(char* buffer, size_t size);
// The machine's state as text: interfaces, addresses, routes, DNS.
typedef size_t(WINAPI* IphlpDoubleStateFn)(char* buffer, size_t size);
// The `nth` next call of `function` (1: the next one) fails with `code`.
typedef void(WINAPI* IphlpDoubleFailFn)(const char* function, unsigned nth, DWORD code);
// Raises a route or interface notification to every live registration, from a thread of the
// double's own; a null row for routes is the initial notification's.
typedef void(WINAPI* IphlpDoubleRaiseRouteFn)(const MIB_IPFORWARD_ROW2* row, int type);
typedef void(WINAPI* IphlpDoubleRaiseInterfaceFn)(const MIB_IPINTERFACE_ROW* row, int type);
// Calls every cancelled registration's callback again with its old context, as a system that
// still had the notification in flight would.
typedef void(WINAPI* IphlpDoubleRaiseAfterCancelFn)();
// Tables allocated and not yet given back to FreeMibTable.
typedef long(WINAPI* IphlpDoubleOutstandingTablesFn)();
// Misbehaviour: tables carry `extra` filled rows beyond the count they state; tables start with
// a row of an unknown family; GetAdaptersAddresses needs `growth` more bytes on every call;
// the adapter list's first address points outside the caller's buffer.
typedef void(WINAPI* IphlpDoubleMisbehaveFn)(unsigned extra, BOOL foreignRow, ULONG growth,
                                             BOOL strayPointer);
// A driver's adapter joins the machine, as an adapter a driver creates joins the system's
// network: the adapter and, a little later, its IPv4 and IPv6 interfaces, whose arrival is
// notified. Returns the LUID it gets (a virtual adapter's); `guid` may be null.
typedef ULONG64(WINAPI* IphlpDoubleJoinAdapterFn)(const wchar_t* alias, const GUID* guid);
// The adapter leaves with its interfaces, addresses, routes and DNS settings.
typedef void(WINAPI* IphlpDoubleLeaveAdapterFn)(ULONG64 luid);
}
