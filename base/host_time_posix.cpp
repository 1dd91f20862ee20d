/*
 * Reads uptime from CLOCK_BOOTTIME, which also counts suspended time, and converts calendar time
 * into a caller-owned struct.
 */
#include "base/host_time.h"

namespace hl {

std::chrono::milliseconds systemUptime() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::milliseconds(static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

std::tm localCalendarTime(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace hl
