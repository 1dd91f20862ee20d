// Errors of Linux calls: "<what>: <strerror>".
#pragma once

#include <cstring>
#include <string>

#include "base/error.h"

namespace hl {

inline Error errnoError(const char* what, int code) {
  return Error::text(std::string(what) + ": " + std::strerror(code));
}

}  // namespace hl
