// New GUIDs from CoCreateGuid, and this program's own path from GetModuleFileNameW.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/process.h"
#include "platform/process_test_support.h"
#include "platform/windows/growing_text.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_current_process.h"
#include "platform/windows/windows_guids.h"

namespace hl {
namespace {

TEST(WindowsGuids, EachGuidIsNewAndRandomByRfc4122) {
  WindowsGuids guids;
  std::set<Guid> seen;
  for (int i = 0; i < 64; ++i) {
    const Result<Guid> guid = guids.create();
    ASSERT_TRUE(guid) << guid.error().message();
    // The insertion reports false for a GUID already in the set, so a repeat among the 64 fails
    // here.
    EXPECT_TRUE(seen.insert(*guid).second) << guidText(*guid);
    // Data3 is little-endian: its top nibble, the version (4, random), is byte 7's high half.
    EXPECT_EQ(guid->bytes[7] >> 4, 4) << guidText(*guid);
    // The mask keeps the top two bits: 0xA7 & 0xC0 is 0x80, while 0xC7 would give 0xC0 and fail.
    EXPECT_EQ(guid->bytes[8] & 0xC0, 0x80) << guidText(*guid);  // variant 10xx
  }
}

TEST(WindowsCurrentProcess, AskingAgainWithABiggerBufferWhileTheTextIsCut) {
  const std::wstring whole(1000, L'p');
  std::vector<uint32_t> asked;
  // As GetModuleFileNameW: writes what fits, and says it filled the buffer when it was cut.
  const Result<std::wstring> text = readGrowing([&](wchar_t* buffer, uint32_t capacity) {
    asked.push_back(capacity);
    // With MAX_PATH at 260, the first two calls fill 260 and 520 units and look cut; the third
    // writes 1000 of 1040, which shows that the text is whole.
    const size_t written = std::min<size_t>(capacity, whole.size());
    std::copy_n(whole.begin(), written, buffer);
    return static_cast<uint32_t>(written);
  });
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, whole);
  EXPECT_EQ(asked, (std::vector<uint32_t>{MAX_PATH, 2 * MAX_PATH, 4 * MAX_PATH}));
}

// A reader that returns 0 has failed, and its last error must come through.
TEST(WindowsCurrentProcess, AFailureOrATextLongerThanAnyPathIsAnError) {
  const Result<std::wstring> failed = readGrowing([](wchar_t*, uint32_t) {
    SetLastError(ERROR_ACCESS_DENIED);
    return uint32_t{0};
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().hasCode(ERROR_ACCESS_DENIED)) << failed.error().message();
  // This reader claims to fill every buffer it gets, so the growing has to stop at a limit instead
  // of going on forever.
  const Result<std::wstring> endless =
      readGrowing([](wchar_t*, uint32_t capacity) { return capacity; });
  ASSERT_FALSE(endless);
  EXPECT_TRUE(endless.error().hasCode(ERROR_INSUFFICIENT_BUFFER)) << endless.error().message();
}

// Run by the next test in a copy of this program: its path must be the one it was started from.
TEST(WindowsCurrentProcess, DISABLED_ReportsThePathItWasStartedFrom) {
  wchar_t expected[1024] = {};
  // The variable is set only by the parent test. Without it the call returns 0 and the test fails,
  // which is why it is disabled in ordinary runs.
  ASSERT_GT(GetEnvironmentVariableW(L"HL_EXPECTED_EXECUTABLE", expected, 1024), 0u);
  WindowsCurrentProcess process;
  const Result<std::string> path = process.executablePath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, utf8Text(expected));
}

TEST(WindowsCurrentProcess, ThePathOfACopyInANonAsciiFolderComesBackWhole) {
  WindowsCurrentProcess process;
  const Result<std::string> self = process.executablePath();
  ASSERT_TRUE(self) << self.error().message();
  // The process id keeps runs at the same time out of each other's folder.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       (L"tünnel-北京-" + std::to_wstring(GetCurrentProcessId()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / L"prüfung.exe";
  // FALSE lets the copy replace a file left behind under the same name.
  ASSERT_TRUE(CopyFileW(wideText(*self).c_str(), copy.c_str(), FALSE)) << GetLastError();
  const std::string copyPath = utf8Text(copy.wstring());
  // The filter picks the one disabled test, which runs only because the other flag allows it.
  auto child = startHostProcess(
      copyPath,
      "prüfung.exe --gtest_also_run_disabled_tests "
      "--gtest_filter=WindowsCurrentProcess.DISABLED_ReportsThePathItWasStartedFrom",
      {"HL_EXPECTED_EXECUTABLE=" + copyPath, "SystemRoot=C:\\windows"});
  ASSERT_TRUE(child) << child.error().message();
  // The output is read before the wait, since a child stuck writing to a full pipe would never
  // exit.
  const std::string output = readAllOutput(**child);
  const Result<uint32_t> code = (*child)->wait();
  // Removal comes after the wait, because Windows does not delete the image of a running process,
  // and before the assertions, so that a failed one does not leave the folder behind.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0u) << output;
  // Exit code 0 does not prove that the test ran: a filter that matches nothing also ends with 0.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace hl
