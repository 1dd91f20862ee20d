// File owners, the LocalSystem test and the widened control pipe descriptor, through the Win32
// security calls.
#include "platform/windows/windows_security.h"

#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/common/sddl_dacl.h"
#include "platform/windows/local_memory.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

// The grant test checks every part of this string: the owner, the P flag, the two GA entries and
// the mandatory label must all survive the added entry.
constexpr std::string_view kPipeDefault = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)S:(ML;;NWNRNX;;;HI)";
constexpr std::string_view kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

// The SID of the user this test runs as.
std::string processUserSid() {
  HANDLE raw = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw));
  const UniqueHandle token(raw);
  // Holds the TOKEN_USER and, behind it, the SID that its pointer refers to, so the buffer has to
  // live until the conversion below is done. A SID takes at most 68 bytes.
  uint8_t buffer[256];
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size));
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
  // The conversion allocates the text with LocalAlloc. If it failed, text is still null, the
  // expectation above has already recorded that, and the function returns an empty string.
  const LocalMemory<wchar_t> owned(text);
  return text != nullptr ? utf8Text(text) : std::string();
}

// Whether a descriptor's DACL is protected from inheritance, read from its binary form.
bool daclProtected(std::string_view sddl) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(wideText(sddl).c_str(),
                                                                   SDDL_REVISION_1, &raw, nullptr));
  const LocalMemory<void> descriptor(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // The null test comes first because EXPECT_TRUE does not end the function: after a failed
  // conversion raw must not reach the control query.
  return raw != nullptr && GetSecurityDescriptorControl(raw, &control, &revision) &&
         (control & SE_DACL_PROTECTED) != 0;
}

// The trustees with full access. Windows merges a grant into an entry the trustee already has;
// Wine adds a second entry: either gives the same access.
std::set<std::string> fullAccessTrustees(std::string_view sddl) {
  const std::vector<std::string> trustees = sddlFullAccessTrustees(sddl);
  // A set drops order and repeats, so BA listed twice compares equal to BA listed once.
  return {trustees.begin(), trustees.end()};
}

TEST(WindowsSecurity, TheOwnerOfAFileWithANonAsciiNameIsItsCreator) {
  // The process id keeps concurrent runs apart, and the ü shows that the path survives the trip
  // through UTF-8.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      (L"tünnel-" + std::to_wstring(GetCurrentProcessId()) + L".conf");
  // The stream is a temporary, closed at the end of this statement, so no handle of the test is
  // open when the owner is read and the file removed.
  std::ofstream(file) << "[Interface]\n";
  WindowsSecurity security;
  const Result<std::string> owner = security.fileOwner(utf8Text(file.wstring()));
  // Removed before the first ASSERT, which would leave the test early and the file behind.
  std::filesystem::remove(file);
  ASSERT_TRUE(owner) << owner.error().message();
  // A process of an administrator creates files owned by the Administrators group.
  EXPECT_TRUE(*owner == processUserSid() || *owner == kAdministratorsSid) << *owner;
  EXPECT_FALSE(security.isLocalSystem(*owner));
}

TEST(WindowsSecurity, AMissingFileHasNoOwner) {
  WindowsSecurity security;
  const std::string path =
      utf8Text((std::filesystem::temp_directory_path() / L"no-such-tünnel.conf").wstring());
  const Result<std::string> owner = security.fileOwner(path);
  ASSERT_FALSE(owner);
  EXPECT_TRUE(owner.error().hasCode(ERROR_FILE_NOT_FOUND)) << owner.error().message();
}

TEST(WindowsSecurity, OnlyTheLocalSystemSidIsLocalSystem) {
  // S-1-5-19 differs from the LocalSystem SID in its last number alone. Text that is no SID has to
  // answer false, since the bool result has no room for an error.
  const std::pair<std::string_view, bool> cases[] = {
      {"S-1-5-18", true}, {"S-1-5-32-544", false}, {"S-1-5-19", false},
      {kUser, false},     {"not a SID", false},    {"", false},
  };
  WindowsSecurity security;
  for (const auto& [sid, expected] : cases) {
    EXPECT_EQ(security.isLocalSystem(sid), expected) << sid;
  }
}

TEST(WindowsSecurity, GrantingAUserAddsOneFullAccessEntryAndKeepsTheRest) {
  WindowsSecurity security;
  const Result<std::string> widened = security.grantAllToUser(kPipeDefault, kUser);
  ASSERT_TRUE(widened) << widened.error().message();
  // SY and BA come back as SDDL aliases, while an ordinary account has none and appears as its
  // full SID.
  EXPECT_EQ(fullAccessTrustees(*widened), (std::set<std::string>{"SY", "BA", std::string(kUser)}))
      << *widened;
  EXPECT_TRUE(widened->starts_with("O:SY")) << *widened;
  EXPECT_NE(widened->find("S:(ML;;NWNRNX;;;HI)"), std::string::npos) << *widened;
  EXPECT_TRUE(daclProtected(*widened)) << *widened;
}

TEST(WindowsSecurity, GrantingATrusteeThatHasFullAccessChangesNothing) {
  WindowsSecurity security;
  // This SID is the one SDDL writes as BA, which the default descriptor already lists with GA.
  const Result<std::string> same = security.grantAllToUser(kPipeDefault, kAdministratorsSid);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(fullAccessTrustees(*same), (std::set<std::string>{"SY", "BA"})) << *same;
}

TEST(WindowsSecurity, ABadSidOrDescriptorIsReported) {
  WindowsSecurity security;
  // Each call pairs one bad argument with a good one, so the failure can only come from the bad
  // one.
  EXPECT_FALSE(security.grantAllToUser(kPipeDefault, "S-1-x"));
  EXPECT_FALSE(security.grantAllToUser("D:(nonsense", kUser));
}

}  // namespace
}  // namespace hl
