// A module whose static initialisation installs the crash reporter and then crashes as the
// environment variable CRASH_DURING_LOAD names: the crash of a module that is still loading, so
// under the loader lock, as a crash in wardhook's own initialisation would be.
// crash_reporter_child loads it.
#include <windows.h>

#include <exception>
#include <string>

#include "app/wardhook/crash/crash_hookup.h"

namespace {

std::string scenario() {
  char text[64] = {};
  const DWORD length = GetEnvironmentVariableA("CRASH_DURING_LOAD", text, sizeof text);
  return length < sizeof text ? std::string(text, length) : std::string();
}

const bool loaded = [] {
  if (!hl::wardhook::install_crash_reporter().empty()) return false;
  const std::string crash = scenario();
  if (crash == "terminate") std::terminate();
  return true;
}();

}  // namespace
