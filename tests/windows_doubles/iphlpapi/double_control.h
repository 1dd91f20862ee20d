// What a test may ask of the iphlpapi.dll double beyond the system's own calls: its record, its
// faults, notifications on request and misbehaviour on request.
#pragma once

#include "platform/windows/iphlpapi_calls.h"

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
}
