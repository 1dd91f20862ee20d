/*
 * Checks the way from a file's uid to a SID, from there into a descriptor's DACL, and on to the
 * access list of the control socket made from that descriptor. The SddlDacl tests call the shared
 * text functions directly, and the merging cases run a second time through LinuxSecurity. Steps
 * that give a file away with chown need root and are skipped without it.
 */
#include "platform/linux/linux_security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>

#include <filesystem>
#include <fstream>

#include "platform/common/sddl_dacl.h"
#include "platform/linux/unix_socket_pipes.h"
#include "platform/linux/temp_folder.h"

namespace hl {
namespace {

struct Folder : TempFolder {
  std::string file(const char* name) const {
    const std::string at = path + "/" + name;
    // The stream is a temporary, so the file is written and closed before its path is returned.
    std::ofstream(at) << "x";
    return at;
  }
};

TEST(LinuxSecurity, UsersAsSids) {
  EXPECT_EQ(sidOfUser(0), "S-1-5-18");
  EXPECT_EQ(sidOfUser(1), "S-1-22-1-1");
  EXPECT_EQ(sidOfUser(1000), "S-1-22-1-1000");
  // 4294967294 is 2^32 - 2; a conversion through a signed 32-bit type would print -2 here.
  EXPECT_EQ(sidOfUser(4294967294u), "S-1-22-1-4294967294");
}

TEST(LinuxSecurity, OnlyTheLocalSystemSidIsLocalSystem) {
  LinuxSecurity security;
  EXPECT_TRUE(security.isLocalSystem("S-1-5-18"));
  // Near misses: the comparison is on the exact text, so the SDDL alias, a longer number with the
  // same start and a trailing space all fail.
  for (const char* sid : {"SY", "S-1-5-180", "S-1-22-1-0", "S-1-5-32-544", "", "S-1-5-18 "}) {
    EXPECT_FALSE(security.isLocalSystem(sid)) << sid;
  }
}

TEST(LinuxSecurity, TheOwnerOfAFile) {
  Folder folder;
  const std::string path = folder.file("tunnel.conf");
  LinuxSecurity security;
  auto mine = security.fileOwner(path);
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(*mine, sidOfUser(geteuid()));
  // The caller's own file has been checked by now; only the part that changes owners is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
  auto theirs = security.fileOwner(path);
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(*theirs, "S-1-22-1-4242");
  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  EXPECT_EQ(*security.fileOwner(path), "S-1-5-18");
}

TEST(LinuxSecurity, OwnerFailures) {
  Folder folder;
  const std::string file = folder.file("tunnel.conf");
  // In the NUL case the text before the NUL names a file that exists, so stat alone would succeed;
  // only the check ahead of it gives kInvalidParameter.
  struct Case {
    std::string path;
    uint32_t code;
  } cases[] = {
      {folder.path + "/missing.conf", win::kFileNotFound},
      {folder.path + "/missing/tunnel.conf", win::kFileNotFound},
      {file + "/tunnel.conf", win::kPathNotFound},
      {std::string(file + '\0' + "x"), win::kInvalidParameter},
      {"", win::kInvalidParameter},
  };
  LinuxSecurity security;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto owner = security.fileOwner(c.path);
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().code(), c.code);
  }
}

TEST(SddlDacl, GrantingAllToAUserMergesIntoTheDacl) {
  const std::string base = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)";
  // The new entry goes at the end of the DACL, ahead of an S: part if there is one. A GR entry for
  // the same SID does not count as the grant, but a GA entry does, and then the descriptor comes
  // back unchanged.
  struct Case {
    std::string descriptor, sid, expected;
  } cases[] = {
      {base, "S-1-22-1-1000", base + "(A;;GA;;;S-1-22-1-1000)"},
      {base + "S:(ML;;NW;;;HI)", "S-1-22-1-7", base + "(A;;GA;;;S-1-22-1-7)S:(ML;;NW;;;HI)"},
      {"D:(A;;GR;;;S-1-22-1-5)", "S-1-22-1-5", "D:(A;;GR;;;S-1-22-1-5)(A;;GA;;;S-1-22-1-5)"},
      {base + "(A;;GA;;;S-1-22-1-5)", "S-1-22-1-5", base + "(A;;GA;;;S-1-22-1-5)"},  // present
      {base, "S-1-5-18", base},      // SY is LocalSystem
      {base, "S-1-5-32-544", base},  // BA is Administrators
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor + " + " + c.sid);
    auto merged = sddlGrantAll(c.descriptor, c.sid);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(*merged, c.expected);
    auto viaPort = LinuxSecurity().grantAllToUser(c.descriptor, c.sid);
    ASSERT_TRUE(viaPort);
    EXPECT_EQ(*viaPort, c.expected);
  }
  // Without a D: part there is no DACL to merge into, and the call fails rather than adding one.
  auto noDacl = sddlGrantAll("O:SYG:SY", "S-1-22-1-1");
  ASSERT_FALSE(noDacl);
  EXPECT_EQ(noDacl.error().code(), win::kInvalidParameter);
}

TEST(SddlDacl, FullAccessTrusteesOfTheDaclOnly) {
  // WD has only GR, S-1-22-1-3 stands in a deny entry and BA comes after S:, which leaves SY and
  // S-1-22-1-4.
  EXPECT_EQ(sddlFullAccessTrustees("O:SYD:P(A;;GA;;;SY)(A;;GR;;;WD)(D;;GA;;;S-1-22-1-3)"
                                   "(A;;GA;;;S-1-22-1-4)S:(A;;GA;;;BA)"),
            (std::vector<std::string>{"SY", "S-1-22-1-4"}));
  EXPECT_TRUE(sddlFullAccessTrustees("O:SY").empty());
  // The last entry lacks its closing parenthesis and is left out; the one before it still counts.
  EXPECT_EQ(sddlFullAccessTrustees("D:(A;;GA;;;SY)(A;;GA;;;BA"), std::vector<std::string>{"SY"});
}

// The SID given to a configuration's owner here is the user the control socket lets in.
TEST(LinuxSecurity, TheControlSocketReadsTheOwnersSidBackAsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  Folder folder;
  const std::string config = folder.file("wg7.conf");
  ASSERT_EQ(chown(config.c_str(), 4242, 4242), 0);
  LinuxSecurity security;
  auto owner = security.fileOwner(config);
  ASSERT_TRUE(owner) << owner.error().message();
  auto descriptor = security.grantAllToUser("O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)", *owner);
  ASSERT_TRUE(descriptor) << descriptor.error().message();
  auto listener = UnixSocketPipes(folder.path).listen(R"(\\.\pipe\x\wg7)", *descriptor);
  ASSERT_TRUE(listener) << listener.error().message();
  // The one user besides root the descriptor names has an access-list entry of its own: entries
  // of 8 bytes after a 4-byte header, a user entry being tag 2 with the user's id.
  std::array<uint8_t, 256> acl{};
  const ssize_t size = getxattr((folder.path + "/wg7.sock").c_str(), "system.posix_acl_access",
                                acl.data(), acl.size());
  ASSERT_GT(size, 4);
  bool named = false;
  for (ssize_t at = 4; at + 8 <= size; at += 8) {
    // The id is little-endian in bytes 4 to 7 of the entry: 4242 is 0x1092, stored as 92 10 00 00.
    // The top byte is widened to unsigned first, because shifting it as an int could reach the
    // sign bit.
    const uint32_t id = acl[at + 4] | acl[at + 5] << 8 | acl[at + 6] << 16 | uint32_t{acl[at + 7]} << 24;
    named = named || (acl[at] == 2 && id == 4242u);
  }
  EXPECT_TRUE(named);
  (*listener)->close();
}

}  // namespace
}  // namespace hl
