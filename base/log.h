// The tunnel log: "<prefix>YYYY/MM/DD HH:MM:SS <message>" lines, thread-safe, to a sink.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace hl {

struct LogLine {
  std::string_view prefix;
  std::string_view message;
  std::string_view full;  // prefix, local date and time, message, line feed
};

class Log {
 public:
  using Sink = std::function<void(const LogLine&)>;

  // Writes to standard error (see writeStandardStream).
  Log();
  explicit Log(Sink sink);

  // Applies from the next line on; "[name] " once the configuration is loaded.
  void setPrefix(std::string prefix);
  void line(std::string_view message);

 private:
  std::mutex mutex_;  // guards prefix_ and serialises writes to the sink
  std::string prefix_;
  Sink sink_;
};

// "YYYY/MM/DD HH:MM:SS " in local time for the given seconds since the epoch.
std::string localTimestamp(long long epochSeconds);

}  // namespace hl
