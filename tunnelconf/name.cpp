/*
 * Derives a tunnel's name from its configuration file path and decides whether a name may be used.
 * A path is cut to its last element, stripped of its suffix and then passed to the same validity
 * check that callers can use directly, so both ways in share one rule. The variant matters only
 * for a device name followed by a dot.
 */
#include "tunnelconf/name.h"

#include <algorithm>
#include <array>

namespace hl {
namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '=' || c == '+' || c == '.' || c == '-';
}

// Folds ASCII letters only. Sizes are compared first because std::equal reads as many characters
// of b as a has.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool isReservedDeviceName(std::string_view name) {
  static const std::array<std::string_view, 22> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  return std::any_of(kReserved.begin(), kReserved.end(),
                     [&](std::string_view reserved) { return equalsIgnoringCase(name, reserved); });
}

}  // namespace

std::string_view lastPathElement(std::string_view path) {
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  // The distance from the separator to rend counts the characters up to and including it: 5 in
  // "C:\x\wg0.conf", leaving "wg0.conf". With no separator it is 0 and the whole path is kept.
  const auto separator = std::find_if(path.rbegin(), path.rend(), isSeparator);
  return path.substr(static_cast<size_t>(path.rend() - separator));
}

bool IsValidTunnelName(std::string_view name, Variant variant) {
  if (name.empty() || name.size() > 32) return false;
  if (!std::all_of(name.begin(), name.end(), isNameCharacter)) return false;
  if (isReservedDeviceName(name)) return false;
  if (variant == Variant::kCorelink) {
    // Windows also reserves "NUL.anything" as a device path.
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && isReservedDeviceName(name.substr(0, dot))) return false;
  }
  return true;
}

Result<std::string> TunnelNameFromPath(std::string_view path, Variant variant) {
  std::string_view element = lastPathElement(path);
  // The size test leaves at least one character for the name, so ".conf" alone is refused here.
  const bool dpapi = element.ends_with(kDpapiSuffix) && element.size() > kDpapiSuffix.size();
  const bool plain = element.ends_with(kConfSuffix) && element.size() > kConfSuffix.size();
  if (!dpapi && !plain) return Error::text("Path must end in either .conf.dpapi or .conf");
  const std::string_view suffix = path.ends_with(kDpapiSuffix) ? kDpapiSuffix : kConfSuffix;
  if (element.ends_with(suffix)) element.remove_suffix(suffix.size());
  if (!IsValidTunnelName(element, variant)) return Error::text("Tunnel name is not valid");
  return std::string(element);
}

}  // namespace hl
