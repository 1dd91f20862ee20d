#include "base/log.h"

#include <ctime>

#include "base/host_time.h"
#include "base/standard_stream.h"

namespace hl {

std::string localTimestamp(long long epochSeconds) {
  const std::time_t seconds = static_cast<std::time_t>(epochSeconds);
  const std::tm local = localCalendarTime(seconds);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return buffer;
}

Log::Log()
    : Log([](const LogLine& line) { writeStandardStream(StandardStream::kError, line.full); }) {}

Log::Log(Sink sink) : sink_(std::move(sink)) {}

void Log::setPrefix(std::string prefix) {
  std::lock_guard lock(mutex_);
  prefix_ = std::move(prefix);
}

void Log::line(std::string_view message) {
  std::lock_guard lock(mutex_);
  std::string full = prefix_;
  full += localTimestamp(static_cast<long long>(std::time(nullptr)));
  full += message;
  full += '\n';
  // The sink must not log to the same Log, whose mutex is still held, nor keep these views: `full`
  // dies on return.
  sink_(LogLine{prefix_, message, full});
}

}  // namespace hl
