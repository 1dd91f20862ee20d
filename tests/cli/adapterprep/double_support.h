// Shared by the wintun.dll test doubles: a record of the calls they receive, written to the file
// that the test names, and the logger that the program registered.
#pragma once

#include <string>

#include "platform/wintun_abi.h"

namespace wintun_double {

// Environment variable naming the file that the doubles append their call lines to.
inline constexpr char kRecordVariable[] = "WINTUN_DOUBLE_RECORD";

// Appends one line to the record; nothing when the variable is unset.
void record(const std::string& line);

// Records a WintunCreateAdapter call with its arguments.
void recordCreate(const wintun::Char* name, const wintun::Char* tunnelType,
                  const wintun::Guid* requestedGuid);

void setLogger(wintun::LoggerCallback callback);

// Passes one message to the registered logger, with a time stamp the program must not print.
void log(wintun::LoggerLevel level, const wintun::Char* message);

}  // namespace wintun_double
