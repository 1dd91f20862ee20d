/*
 * Carries out what the wintun.dll doubles share. Calls become text lines appended to a file, and
 * the logger that the program registers is kept in one global for log to use. Messages logged
 * while no callback is set are dropped.
 */
#include "tests/cli/adapterprep/double_support.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/utf.h"

namespace wintun_double {
namespace {

wintun::LoggerCallback registeredLogger = nullptr;

std::string text(const wintun::Char* units) {
  return units ? hl::utf16UnitsToUtf8(std::u16string_view(units)) : "(null)";
}

}  // namespace

void record(const std::string& line) {
  const char* path = std::getenv(kRecordVariable);
  if (!path) return;
  // Append mode keeps the earlier lines, and closing after each one flushes it, so the record does
  // not depend on how the program ends.
  std::FILE* file = std::fopen(path, "a");
  if (!file) return;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

void recordCreate(const wintun::Char* name, const wintun::Char* tunnelType,
                  const wintun::Guid* requestedGuid) {
  record("WintunCreateAdapter name=" + text(name) + " type=" + text(tunnelType) +
         " guid=" + (requestedGuid ? "set" : "null"));
}

void setLogger(wintun::LoggerCallback callback) {
  record(callback ? "WintunSetLogger callback=set" : "WintunSetLogger callback=null");
  registeredLogger = callback;
}

void log(wintun::LoggerLevel level, const wintun::Char* message) {
  constexpr uint64_t kTimestamp = 133444555666777888;
  if (registeredLogger) registeredLogger(level, kTimestamp, message);
}

}  // namespace wintun_double
