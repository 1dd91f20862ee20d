// This test process's own token: reading, looking up and removing privileges.
#include "platform/windows/windows_token.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace hl {
namespace {

// Fetches the list by size and then content, and decodes it by hand: a 4-byte count, then 8 bytes
// of LUID and 4 of attributes per entry. It reports failures with EXPECT, since gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::vector<LuidAndAttributes> currentPrivileges(WindowsToken& token) {
  const uint32_t size = token.tokenPrivilegesSize();
  EXPECT_GT(size, kTokenPrivilegesHeader);
  const Result<std::vector<uint8_t>> bytes = token.tokenPrivileges(size);
  EXPECT_TRUE(bytes) << bytes.error().message();
  if (!bytes || bytes->size() < kTokenPrivilegesHeader) return {};
  uint32_t count = 0;
  std::memcpy(&count, bytes->data(), 4);
  EXPECT_LE(kTokenPrivilegesHeader + count * kLuidAndAttributesSize, bytes->size());
  std::vector<LuidAndAttributes> entries(count);
  // The second condition ends the reads where the bytes end, even if the count claims more
  // entries.
  for (uint32_t i = 0;
       i < count && kTokenPrivilegesHeader + (i + 1) * kLuidAndAttributesSize <= bytes->size();
       ++i) {
    const uint8_t* at = bytes->data() + kTokenPrivilegesHeader + i * kLuidAndAttributesSize;
    // Copied rather than cast, because a LUID in the buffer need not be aligned for a uint64_t.
    std::memcpy(&entries[i].luid, at, 8);
    std::memcpy(&entries[i].attributes, at + 8, 4);
  }
  return entries;
}

bool holds(const std::vector<LuidAndAttributes>& entries, uint64_t luid) {
  return std::any_of(entries.begin(), entries.end(),
                     [luid](const LuidAndAttributes& entry) { return entry.luid == luid; });
}

// Compares the listing before and after one removal. The load-driver privilege is the control: its
// LUID must be in both lists, which also shows that lookup and listing agree on the value.
TEST(WindowsToken, ListsThePrivilegesLookupNamesAndRemovesOne) {
  WindowsToken token;
  const Result<uint64_t> loadDriver = token.lookupPrivilegeValue("SeLoadDriverPrivilege");
  ASSERT_TRUE(loadDriver) << loadDriver.error().message();
  const std::vector<LuidAndAttributes> before = currentPrivileges(token);
  ASSERT_TRUE(holds(before, *loadDriver)) << "the test runs as an administrator";
  // Removal cannot be undone in this process: take one that an earlier test has left.
  const auto other =
      std::find_if(before.begin(), before.end(),
                   [&](const LuidAndAttributes& entry) { return entry.luid != *loadDriver; });
  ASSERT_NE(other, before.end()) << "no privilege left to remove";
  const LuidAndAttributes removal{other->luid, kSePrivilegeRemoved};
  const Error removed = token.adjustTokenPrivileges({&removal, 1});
  ASSERT_FALSE(removed) << removed.message();

  const std::vector<LuidAndAttributes> after = currentPrivileges(token);
  EXPECT_FALSE(holds(after, other->luid));
  EXPECT_TRUE(holds(after, *loadDriver));
  // A removed privilege leaves the list altogether instead of staying with other attributes, so 24
  // entries before must be 23 after.
  EXPECT_EQ(after.size() + 1, before.size());
}

TEST(WindowsToken, APrivilegeTheTokenLacksIsNotAllAssigned) {
  WindowsToken token;
  // The lookup asks the system, not the token, so it succeeds even when the privilege has already
  // been removed.
  const Result<uint64_t> shutdown = token.lookupPrivilegeValue("SeShutdownPrivilege");
  ASSERT_TRUE(shutdown);
  const LuidAndAttributes removal{*shutdown, kSePrivilegeRemoved};
  (void)token.adjustTokenPrivileges({&removal, 1});  // gone, whichever test ran first
  const LuidAndAttributes enable{*shutdown, kSePrivilegeEnabled};
  // Enabling cannot add a privilege to a token. AdjustTokenPrivileges itself still returns success
  // here, so this checks that the method turns the last-error value into an error.
  const Error error = token.adjustTokenPrivileges({&enable, 1});
  ASSERT_TRUE(error);
  EXPECT_TRUE(error.hasCode(ERROR_NOT_ALL_ASSIGNED)) << error.message();
}

TEST(WindowsToken, AnUnknownPrivilegeNameIsReported) {
  WindowsToken token;
  const Result<uint64_t> luid = token.lookupPrivilegeValue("SeNoSuchPrivilege");
  ASSERT_FALSE(luid);
  EXPECT_TRUE(luid.error().hasCode(ERROR_NO_SUCH_PRIVILEGE)) << luid.error().message();
}

}  // namespace
}  // namespace hl
