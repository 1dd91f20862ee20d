// Round trips through CryptProtectData and the DPAPI backend's CryptUnprotectData.
#include "platform/windows/windows_dpapi.h"

#include <windows.h>
// After windows.h:
#include <dpapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/local_memory.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

// A blob protected for this user (or the machine) with `description`.
std::vector<uint8_t> protect(std::string_view plain, std::string_view description, DWORD flags) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  const std::wstring wideDescription = wideText(description);
  EXPECT_TRUE(CryptProtectData(&in, wideDescription.c_str(), nullptr, nullptr, nullptr,
                               CRYPTPROTECT_UI_FORBIDDEN | flags, &out))
      << GetLastError();
  // The system allocates the output buffer; it is owned here, so the returned vector is a separate
  // copy.
  const LocalMemory<BYTE> owned(out.pbData);
  return std::vector<uint8_t>(out.pbData, out.pbData + out.cbData);
}

TEST(WindowsDpapi, ABlobProtectedForTheUserOrTheMachineComesBackWithItsDescription) {
  // The NUL in the middle checks that the data travels by its length: read as a C string, it would
  // lose "tail".
  const std::string plain = std::string("[Interface]\nPrivateKey = x\n") + '\0' + "tail";
  struct Case {
    const char* scope;
    DWORD flags;
    std::string description;
  };
  // The second description is not ASCII, so it must survive the way from UTF-8 to UTF-16 and back;
  // the last one must come back as an empty string, whether the system reports no description or
  // an empty one.
  const Case cases[] = {
      {"user", 0, "wg0"},
      {"machine", CRYPTPROTECT_LOCAL_MACHINE, "tünnel-北京"},
      {"empty description", 0, ""},
  };
  WindowsDpapi dpapi;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    const std::vector<uint8_t> blob = protect(plain, c.description, c.flags);
    const Result<UnprotectedData> result = dpapi.unprotect(blob);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(std::string(result->data.begin(), result->data.end()), plain);
    EXPECT_EQ(result->description, c.description);
  }
}

TEST(WindowsDpapi, AnAlteredOrTruncatedBlobIsASystemError) {
  const std::vector<uint8_t> blob = protect("secret", "wg0", 0);
  std::vector<uint8_t> altered = blob;
  // One flipped bit leaves the size as it was, so only the content can give the change away.
  altered[altered.size() - 10] ^= 0x01;
  const std::vector<uint8_t> truncated(blob.begin(), blob.begin() + blob.size() / 2);
  WindowsDpapi dpapi;
  // The third blob has no bytes at all: it passes the size check in unprotect and is left to the
  // system to refuse.
  for (const std::vector<uint8_t>& bad : {altered, truncated, std::vector<uint8_t>{}}) {
    const Result<UnprotectedData> result = dpapi.unprotect(bad);
    ASSERT_FALSE(result);
    // A message alone is not enough: unprotect returns the system's code unwrapped, and its caller
    // adds the context.
    EXPECT_TRUE(result.error().code().has_value()) << result.error().message();
  }
}

}  // namespace
}  // namespace hl
