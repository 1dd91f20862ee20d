/*
 * Works on the descriptor as text, without building a parsed form. One helper bounds the DACL; the
 * trustee list is read from the entries inside those bounds, and granting consults that list
 * before inserting a new entry at the same end.
 */
#include "platform/common/sddl_dacl.h"

#include <utility>

#include "platform/security.h"

namespace hl {
namespace {

// The DACL part "D:[flags](ace)(ace)..." of an SDDL text: where it starts and ends.
std::pair<size_t, size_t> daclSpan(std::string_view descriptor) {
  const size_t start = descriptor.find("D:");
  if (start == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
  // A SACL after the DACL ends it; otherwise the DACL runs to the end of the text.
  const size_t end = descriptor.find("S:", start);
  return {start, end == std::string_view::npos ? descriptor.size() : end};
}

}  // namespace

std::vector<std::string> sddlFullAccessTrustees(std::string_view descriptor) {
  const auto [start, end] = daclSpan(descriptor);
  std::vector<std::string> trustees;
  if (start == std::string_view::npos) return trustees;
  const std::string_view dacl = descriptor.substr(start, end - start);
  for (size_t open = dacl.find('('); open != std::string_view::npos;
       open = dacl.find('(', open + 1)) {
    const size_t close = dacl.find(')', open);
    if (close == std::string_view::npos) break;
    // Only an entry with empty flags and object fields and exactly GA as rights counts:
    // "A;;GA;;;SY" leaves "SY" after the 8-character prefix.
    const std::string_view ace = dacl.substr(open + 1, close - open - 1);
    // type;flags;rights;object;inherited object;trustee
    if (ace.starts_with("A;;GA;;;")) trustees.emplace_back(ace.substr(8));
  }
  return trustees;
}

Result<std::string> sddlGrantAll(std::string_view descriptor, std::string_view sid) {
  const auto [start, end] = daclSpan(descriptor);
  if (start == std::string_view::npos) return Error::system(win::kInvalidParameter);
  for (const std::string& trustee : sddlFullAccessTrustees(descriptor)) {
    const bool same = trustee == sid || (trustee == "SY" && sid == kLocalSystemSid) ||
                      (trustee == "BA" && sid == kAdministratorsSid);
    if (same) return std::string(descriptor);  // already granted: merging changes nothing
  }
  std::string out(descriptor);
  // Inserting at the DACL's end keeps a SACL behind it: "D:(A;;GA;;;SY)S:" becomes
  // "D:(A;;GA;;;SY)(A;;GA;;;S-1-5-32-544)S:".
  out.insert(end, "(A;;GA;;;" + std::string(sid) + ")");
  return out;
}

}  // namespace hl
