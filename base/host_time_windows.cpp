/*
 * Reads uptime from the system's millisecond tick count and converts calendar time without shared
 * static storage.
 */
#include <windows.h>

#include "base/host_time.h"

namespace hl {

std::chrono::milliseconds systemUptime() {
  return std::chrono::milliseconds(GetTickCount64());
}

std::tm localCalendarTime(std::time_t seconds) {
  std::tm local{};
  localtime_s(&local, &seconds);
  return local;
}

}  // namespace hl
