// The environment block a child process receives, against the order Windows documents for it.
#include "platform/windows/environment_block.h"

#include <gtest/gtest.h>

#include "platform/windows/wide_text.h"

namespace hl {
namespace {

// Entries, each ended by a NUL, and the NUL that ends the block.
std::wstring blockOf(const std::vector<std::wstring>& entries) {
  std::wstring block;
  for (const std::wstring& entry : entries) block += entry + L'\0';
  if (block.empty()) block += L'\0';
  return block + L'\0';
}

TEST(EnvironmentBlock, EntriesAreSortedByNameWithoutRegardToCaseAndTheLastOfANameCounts) {
  const struct {
    std::vector<std::string> given;
    std::vector<std::wstring> sorted;
  } cases[] = {
      {{}, {}},
      {{"b=2", "A=1"}, {L"A=1", L"b=2"}},
      // Upper-cased, "_" (0x5F) sorts after the letters; lower-cased it would sort before them.
      {{"A_=1", "AB=2"}, {L"AB=2", L"A_=1"}},
      // By name, not by the whole entry: "A" comes before "A0" although "=" follows "0".
      {{"A0=1", "A=2"}, {L"A=2", L"A0=1"}},
      // The drive entries, whose names begin with "=", come first.
      {{"Path=x", "=C:=C:\\"}, {L"=C:=C:\\", L"Path=x"}},
      // A name given again, in any case, keeps its last value wherever it stands.
      {{"HOOK=stale", "z=1", "hook=office"}, {L"hook=office", L"z=1"}},
      {{"\xc3\xa9t\xc3\xa9=1", "Z=2"}, {L"Z=2", L"\u00e9t\u00e9=1"}},
  };
  for (const auto& [given, sorted] : cases) {
    EXPECT_EQ(environmentBlock(given), blockOf(sorted)) << utf8Text(environmentBlock(given));
  }
}

}  // namespace
}  // namespace hl
