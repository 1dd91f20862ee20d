// A driver double's adapter in the system's network. Where the iphlpapi.dll double is the
// process's iphlpapi.dll (in a test's own Wine prefix), the adapter joins that double's machine
// and takes the LUID it gives, as a real driver's adapter joins the system's network; elsewhere
// there is no network to join.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace driver_double {

// The adapter's LUID in the joined network, or none.
// `guid` points at 16 bytes laid out as a GUID, or is null.
std::optional<uint64_t> joinNetwork(const std::u16string& alias, const void* guid);
// The adapter with `luid` leaves the network it joined.
void leaveNetwork(uint64_t luid);

}  // namespace driver_double
