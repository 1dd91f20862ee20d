#include "platform/windows/environment_block.h"

#include <windows.h>

#include <algorithm>
#include <string_view>

#include "platform/windows/wide_text.h"

namespace hl {
namespace {

// The name of a "NAME=value" entry: up to its first '=' after the first character, as the drive
// entries begin with one.
std::wstring_view entryName(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

// CompareStringOrdinal upper-cases both names, as the system's own sorting of the block does.
int compareNames(const std::wstring& a, const std::wstring& b) {
  const std::wstring_view left = entryName(a);
  const std::wstring_view right = entryName(b);
  return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                              static_cast<int>(right.size()), TRUE);
}

}  // namespace

std::wstring environmentBlock(const std::vector<std::string>& environment) {
  std::vector<std::wstring> entries;
  for (const std::string& entry : environment) entries.push_back(wideText(entry));
  // Stable: entries of one name stay in the order given, the last of them is kept.
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return compareNames(a, b) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && compareNames(entries[i], entries[i + 1]) == CSTR_EQUAL) continue;
    block += entries[i];
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace hl
