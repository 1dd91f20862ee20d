// For tests: hook commands in the language of the command interpreter of this host (cmd.exe on
// Windows, sh elsewhere).
#pragma once

#include <string>

namespace hl::testing {

struct HookScript {
  std::string command;
  std::string outputLine;  // what the command writes, when it writes one line
};

// Writes the lines "one" (ended by CR LF) and "two" to standard output, then the value of
// `variable` to standard error.
std::string twoLinesThenVariableOnError(const std::string& variable);
// Writes the value of `variable`.
std::string echoVariable(const std::string& variable);
// A command holding a backquote that writes one line and exits with status 3.
HookScript backquotedLineThenExitThree();
// Succeeds without output.
std::string succeeding();
// Writes the bytes of `first`, a line end, "after", the bytes of `second`, a line end, "end".
std::string filesAroundLines(const std::string& first, const std::string& second);

}  // namespace hl::testing
