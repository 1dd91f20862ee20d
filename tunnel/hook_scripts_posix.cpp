/*
 * Builds the test commands as text for sh, where "&&" goes on only after success and ";" goes on
 * regardless.
 */
#include "tunnel/hook_scripts.h"

namespace hl::testing {

std::string twoLinesThenVariableOnError(const std::string& variable) {
  return "printf 'one\\r\\ntwo\\n' && echo \"$" + variable + "\" >&2";
}

std::string echoVariable(const std::string& variable) { return "echo \"$" + variable + "\""; }

// sh runs the backquoted part first and puts its output in place, so the line written is "nested"
// without the backquotes.
HookScript backquotedLineThenExitThree() { return {"echo `echo nested`; exit 3", "nested"}; }

std::string succeeding() { return "true"; }

std::string filesAroundLines(const std::string& first, const std::string& second) {
  return "cat '" + first + "'; echo; echo after; cat '" + second + "'; echo; echo end";
}

}  // namespace hl::testing
