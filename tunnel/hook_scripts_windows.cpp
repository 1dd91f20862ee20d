#include "tunnel/hook_scripts.h"

namespace hl::testing {

// cmd ends each echo with CR LF; "& " joins commands, and a space before it would be echoed.
std::string twoLinesThenVariableOnError(const std::string& variable) {
  return "echo one& echo two& >&2 echo %" + variable + "%";
}

std::string echoVariable(const std::string& variable) { return "echo %" + variable + "%"; }

HookScript backquotedLineThenExitThree() { return {"echo `nested`& exit 3", "`nested`"}; }

std::string succeeding() { return "rem"; }

std::string filesAroundLines(const std::string& first, const std::string& second) {
  return "type \"" + first + "\"& echo.& echo after& type \"" + second + "\"& echo.& echo end";
}

}  // namespace hl::testing
