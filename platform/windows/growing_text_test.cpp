// Texts read into a buffer that grows until they fit.
#include "platform/windows/growing_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace hl {
namespace {

TEST(GrowingText, AskingAgainWithABiggerBufferWhileTheTextIsCut) {
  const std::wstring whole(1000, L'p');
  std::vector<uint32_t> asked;
  // As GetModuleFileNameW: writes what fits, and says it filled the buffer when it was cut.
  const Result<std::wstring> text = readGrowing([&](wchar_t* buffer, uint32_t capacity) {
    asked.push_back(capacity);
    const size_t written = std::min<size_t>(capacity, whole.size());
    std::copy_n(whole.begin(), written, buffer);
    return static_cast<uint32_t>(written);
  });
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, whole);
  EXPECT_EQ(asked, (std::vector<uint32_t>{MAX_PATH, 2 * MAX_PATH, 4 * MAX_PATH}));
}

TEST(GrowingText, AFailureOrATextLongerThanAnyPathIsAnError) {
  const Result<std::wstring> failed = readGrowing([](wchar_t*, uint32_t) {
    SetLastError(ERROR_ACCESS_DENIED);
    return uint32_t{0};
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().hasCode(ERROR_ACCESS_DENIED)) << failed.error().message();
  const Result<std::wstring> endless =
      readGrowing([](wchar_t*, uint32_t capacity) { return capacity; });
  ASSERT_FALSE(endless);
  EXPECT_TRUE(endless.error().hasCode(ERROR_INSUFFICIENT_BUFFER)) << endless.error().message();
}

}  // namespace
}  // namespace hl
