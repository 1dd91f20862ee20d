// The two readings of the host's time that the standard library lacks; one source per operating
// system implements them.
#pragma once

#include <chrono>
#include <ctime>

namespace hl {

// Time since the system started, sleep included.
std::chrono::milliseconds systemUptime();

// `seconds` since the epoch as the local calendar time (thread-safe).
std::tm localCalendarTime(std::time_t seconds);

}  // namespace hl
