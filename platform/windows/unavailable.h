// A facility that this Windows build has no backend for yet. Its port's calls fail with an error
// naming the facility; a call whose result has no failure form logs that text and returns the
// port's "nothing" (false, zero, an empty list).
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace hl {

class UnavailableFacility {
 public:
  UnavailableFacility(Log& log, std::string facility) : log_(log), facility_(std::move(facility)) {}

  // "<facility> is not available in this Windows build yet".
  Error error() const {
    return Error::text(facility_ + " is not available in this Windows build yet");
  }
  // Logs the same text.
  void report() const { log_.line(error().message()); }

 private:
  Log& log_;
  const std::string facility_;
};

}  // namespace hl
