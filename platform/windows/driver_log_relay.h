// The C logger callback a driver library calls, on any of its threads, relayed to the port's
// DriverLogger. The callback carries no context, so each library (the tag) has one relay.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/utf.h"
#include "platform/wintun.h"
#include "platform/wintun_abi.h"

namespace hl {

template <class LibraryTag>
class DriverLogRelay {
 public:
  // An empty logger stops the relay; a call already running finishes first.
  static void set(DriverLogger logger) {
    std::unique_lock lock(mutex());
    slot() = std::move(logger);
  }

  static void deliver(wintun::LoggerLevel level, uint64_t /*timestamp*/,
                      const wintun::Char* message) noexcept {
    try {
      const std::string text =
          message ? utf16UnitsToUtf8(std::u16string_view(message)) : std::string();
      // Shared: the library's threads log side by side; the logger serialises its own writes.
      std::shared_lock lock(mutex());
      if (slot()) slot()(static_cast<DriverLogLevel>(level), text);
    } catch (...) {
      // Nothing may unwind into the library; a message that cannot be passed on is dropped.
    }
  }

 private:
  static std::shared_mutex& mutex() {
    static std::shared_mutex guard;  // guards slot()
    return guard;
  }
  static DriverLogger& slot() {
    static DriverLogger logger;
    return logger;
  }
};

}  // namespace hl
