// New GUIDs from CoCreateGuid.
#include "platform/windows/windows_guids.h"

#include <gtest/gtest.h>

#include <set>

namespace hl {
namespace {

TEST(WindowsGuids, EachGuidIsNewAndRandomByRfc4122) {
  WindowsGuids guids;
  std::set<Guid> seen;
  for (int i = 0; i < 64; ++i) {
    const Result<Guid> guid = guids.create();
    ASSERT_TRUE(guid) << guid.error().message();
    EXPECT_TRUE(seen.insert(*guid).second) << guidText(*guid);
    // Data3 is little-endian: its top nibble, the version (4, random), is byte 7's high half.
    EXPECT_EQ(guid->bytes[7] >> 4, 4) << guidText(*guid);
    EXPECT_EQ(guid->bytes[8] & 0xC0, 0x80) << guidText(*guid);  // variant 10xx
  }
}

}  // namespace
}  // namespace hl
