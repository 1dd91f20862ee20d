// Registry values on Linux, from a settings file the administrator owns.
//
// The file holds one value a line:
//
//   # Let hushlink run the configuration's scripts.
//   Software\AmneziaWG\DangerousScriptExecution = dword 1
//   Software\Microsoft\Windows NT\CurrentVersion\Server\ServerLevels\ServerCore = dword 0
//   Software\Example\Greeting = string hello there
//
// - "<key path>\<value name> = <type> <data>": the name is everything before the first '=', the
//   value name what follows its last backslash. A leading "HKEY_LOCAL_MACHINE\" or "HKLM\" is
//   allowed. Names compare without regard to ASCII letter case, as in the registry; they cannot
//   contain '='.
// - Types: "dword" (32 bits) and "qword" (64 bits) take a decimal number or "0x" and hexadecimal
//   digits, nothing else (no sign, no blanks inside, no overflow); "string" takes the rest of the
//   line, possibly empty.
// - Blanks around the line and around the '=' are ignored, as are empty lines and lines starting
//   with '#'. Lines may end in CR LF. Control characters other than tab are not allowed anywhere.
// - A line is at most 1024 bytes and the file at most 64 KiB; a name appears once.
//
// The file counts only when it is a regular file owned by root and writable by nobody else
// (neither group nor others), checked on the opened file after following any symbolic link;
// otherwise, like a missing file, every value is absent
// (ERROR_FILE_NOT_FOUND). A file that breaks the rules above fails every lookup with
// ERROR_INVALID_DATA, the text naming the line, so that a typo never half-applies a setting.
// It is read at every lookup: an edit applies from the next one, as in the registry.
#pragma once

#include <string>

#include "platform/registry.h"

namespace hl {

// Looks the value up in the settings file open on `fd` (not owned), checking the whole file.
// `fileName` only names it in errors.
Result<RegistryValue> findRegistryValue(int fd, std::string_view fileName, std::string_view path,
                                        std::string_view name);

class LinuxRegistry final : public Registry {
 public:
  explicit LinuxRegistry(std::string file = "/etc/hushlink/registry.conf")
      : file_(std::move(file)) {}

  Result<RegistryValue> getLocalMachineValue(std::string_view path, std::string_view name) override;

 private:
  const std::string file_;
};

}  // namespace hl
