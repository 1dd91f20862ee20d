// Conversions between IP Helper's MIB rows and socket addresses and the port's rows. Rows come
// from the system or a double: one of a family other than IPv4 or IPv6 converts to nothing.
#pragma once

#include <optional>

#include "platform/ipconfig.h"
#include "platform/iphelper.h"
#include "platform/windows/iphlpapi_calls.h"

namespace hl {

std::optional<IpAddress> addressFrom(const SOCKADDR_INET& address);
SOCKADDR_INET socketAddressOf(const IpAddress& address);
uint16_t familyOf(const IpAddress& address);

std::optional<RouteRow> routeFrom(const MIB_IPFORWARD_ROW2& row);
// Writes the port's fields into a row that InitializeIpForwardEntry prepared.
void fillRoute(const RouteRow& route, MIB_IPFORWARD_ROW2& row);

std::optional<UnicastAddressRow> unicastAddressFrom(const MIB_UNICASTIPADDRESS_ROW& row);
void fillUnicastAddress(const UnicastAddressRow& address, MIB_UNICASTIPADDRESS_ROW& row);

std::optional<IpInterfaceRow> ipInterfaceFrom(const MIB_IPINTERFACE_ROW& row);
// Writes the port's fields over a row read back from the system, so that the fields the port
// does not carry keep their values.
void fillIpInterface(const IpInterfaceRow& source, MIB_IPINTERFACE_ROW& row);

IfRow ifRowFrom(const MIB_IF_ROW2& row);

}  // namespace hl
