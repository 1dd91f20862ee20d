/*
 * Tests the settings file in two layers. Most tests open a temporary file themselves and call
 * findRegistryValue() on the descriptor, which exercises the syntax without the owner and mode
 * checks and so runs under any user. The last three go through LinuxRegistry, where those checks
 * apply; the two that need a file owned by root are skipped for other users. Absent values and
 * broken files must stay apart: the first give kFileNotFound, the second kInvalidData.
 */
#include "platform/linux/linux_registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/unique_fd.h"
#include "platform/linux/temp_folder.h"

namespace hl {
namespace {

constexpr const char* kServerLevels =
    R"(Software\Microsoft\Windows NT\CurrentVersion\Server\ServerLevels)";

// A settings file in a folder of its own.
struct SettingsFile {
  // The stream is a temporary and is closed before chmod runs. The explicit mode keeps the umask
  // from deciding who may write the file.
  explicit SettingsFile(const std::string& text) {
    std::ofstream(path(), std::ios::binary) << text;
    chmod(path().c_str(), 0644);
  }
  std::string path() const { return folder.path + "/registry.conf"; }

  // The descriptor belongs to this call and closes after the lookup, since findRegistryValue()
  // does not take it over.
  Result<RegistryValue> find(std::string_view key, std::string_view name) const {
    UniqueFd fd(open(path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error::text("cannot open the test file");
    return findRegistryValue(fd.get(), "registry.conf", key, name);
  }
  TempFolder folder;
};

// Mixes the spellings the parser must accept: both root names, blanks around the line, none around
// one '=', a CR LF ending, tabs as separators and a last line without a newline.
const std::string kGoodFile =
    "# Let hushlink run the configuration's scripts.\n"
    "Software\\AmneziaWG\\DangerousScriptExecution = dword 1\n"
    "\n"
    "  HKEY_LOCAL_MACHINE\\Software\\WireGuard\\DangerousScriptExecution=dword 0x10  \n"
    "HKLM\\" +
    std::string(kServerLevels) +
    "\\ServerCore = dword 4294967295\r\n"
    "Software\\Example\\Big = qword 0xFFFFFFFFFFFFFFFF\n"
    "Software\\Example\\Greeting = string hello   there\n"
    "Software\\Example\\Empty = string\n"
    "Software\\Example\\Tabbed\t=\tstring\ta\tb";

TEST(LinuxRegistry, ReadsEachKindOfValue) {
  struct Case {
    std::string key, name;
    RegistryType type;
    uint64_t number;
    std::string text;
  } cases[] = {
      {R"(Software\AmneziaWG)", "DangerousScriptExecution", RegistryType::kDword, 1, ""},
      {R"(SOFTWARE\amneziawg)", "dangerousscriptexecution", RegistryType::kDword, 1, ""},
      {R"(Software\WireGuard)", "DangerousScriptExecution", RegistryType::kDword, 16, ""},
      {kServerLevels, "ServerCore", RegistryType::kDword, 4294967295u, ""},
      {R"(Software\Example)", "Big", RegistryType::kQword, UINT64_MAX, ""},
      {R"(Software\Example)", "Greeting", RegistryType::kString, 0, "hello   there"},
      {R"(Software\Example)", "Empty", RegistryType::kString, 0, ""},
      {R"(Software\Example)", "Tabbed", RegistryType::kString, 0, "a\tb"},
  };
  SettingsFile file(kGoodFile);
  // The second case asks in other letters than the file uses, and 0x10 must read as 16. Blanks and
  // tabs inside a string are data and stay as written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "\\" + c.name);
    auto value = file.find(c.key, c.name);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(value->type, c.type);
    // Number and text are both compared for each type, so the field a type does not use must keep
    // its default.
    EXPECT_EQ(value->number, c.number);
    EXPECT_EQ(value->text, c.text);
  }
}

TEST(LinuxRegistry, ValuesNotInTheFileAreAbsent) {
  SettingsFile file(kGoodFile);
  // Names must match in full. "Software\AmneziaWG" is only the start of a name in the file, and
  // the last pair joins to a name ending in a backslash, which no line can define.
  for (auto [key, name] :
       {std::pair{R"(Software\AmneziaWG)", "Other"}, std::pair{R"(Software)", "AmneziaWG"},
        std::pair{R"(Software\AmneziaWG\DangerousScriptExecution)", ""}}) {
    auto value = file.find(key, name);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().code(), win::kFileNotFound);
  }
}

std::string manyLines(size_t count, const std::string& line) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += line + "\n";
  return text;
}

// Each file is broken at `line` (0: anywhere), after a good value the lookup asks for.
TEST(LinuxRegistry, AFileBreakingTheRulesFailsEveryLookup) {
  // The good line comes first and is the one looked up, so a scan that stopped at its match would
  // wrongly succeed.
  const std::string good = "Software\\A\\Good = dword 1\n";
  // The numbers sit just past their limits: 4294967296 is 2^32 and 18446744073709551616 is 2^64.
  // In the last case a line has 901 bytes, under the line limit, so it is the total of 80 * 902 =
  // 72160 bytes that goes over 65536.
  struct Case {
    std::string text;
    size_t line;
  } cases[] = {
      {good + "Software\\A\\B = dword 4294967296\n", 2},
      {good + "Software\\A\\B = dword -1\n", 2},
      {good + "Software\\A\\B = dword +1\n", 2},
      {good + "Software\\A\\B = dword 1 2\n", 2},
      {good + "Software\\A\\B = dword 0x\n", 2},
      {good + "Software\\A\\B = dword 0x1G\n", 2},
      {good + "Software\\A\\B = dword\n", 2},
      {good + "Software\\A\\B = qword 18446744073709551616\n", 2},
      {good + "Software\\A\\B = binary 00\n", 2},
      {good + "Software\\A\\B dword 1\n", 2},
      {good + "NoKey = dword 1\n", 2},
      {good + "\\B = dword 1\n", 2},
      {good + "Software\\A\\ = dword 1\n", 2},
      {good + "Software\\A\\B = string a\x01"
              "b\n",
       2},
      {good + std::string("Software\\A\\B = string a\0b\n", 27), 2},
      {good + "Software\\A\\B = string " + std::string(1100, 'x') + "\n", 2},
      {good + "\n# again, in other letters\nsoftware\\a\\GOOD = dword 2\n", 4},
      {good + std::string(70 * 1024, '#'), 2},
      {good + manyLines(80, "#" + std::string(900, ' ')), 0},  // past 64 KiB somewhere
  };
  for (const Case& c : cases) {
    // Shortened, because some of the texts run to tens of kilobytes.
    SCOPED_TRACE(c.text.substr(0, 80));
    SettingsFile file(c.text);
    auto value = file.find(R"(Software\A)", "Good");
    ASSERT_FALSE(value);
    // The line's own text is the message and the code sits in its cause, hence hasCode().
    EXPECT_TRUE(value.error().hasCode(win::kInvalidData)) << value.error().message();
    if (c.line != 0) {
      EXPECT_TRUE(
          value.error().message().starts_with("registry.conf line " + std::to_string(c.line) + ":"))
          << value.error().message();
    }
  }
}

TEST(LinuxRegistry, TheErrorNamesTheFileAndLine) {
  SettingsFile file("Software\\A\\Good = dword 1\n\nSoftware\\A\\B = dword x\n");
  auto value = file.find(R"(Software\A)", "Good");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "registry.conf line 3: not a dword, qword or string value");
}

// The settings count only in a root-owned file nobody else may write.
TEST(LinuxRegistry, OnlyAFileOnlyRootMayWriteCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own and give away files";
  // Each refused case breaks one condition alone: 0664 adds the group's write bit, 0646 that of
  // others, and the last keeps 0644 but changes the owner.
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool counts;
  } cases[] = {
      {"root, 0644", 0644, 0, true},
      {"root, 0600", 0600, 0, true},
      {"root, group-writable", 0664, 0, false},
      {"root, world-writable", 0646, 0, false},
      {"another owner", 0644, 65534, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case, so no owner or mode carries over.
    SettingsFile file(kGoodFile);
    ASSERT_EQ(chown(file.path().c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(file.path().c_str(), c.mode), 0);
    auto value = LinuxRegistry(file.path())
                     .getLocalMachineValue(R"(Software\AmneziaWG)", "DangerousScriptExecution");
    if (c.counts) {
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(value->number, 1u);
    } else {
      ASSERT_FALSE(value);
      // A file that does not count looks like a missing one, even though its contents are well
      // formed.
      EXPECT_EQ(value.error().code(), win::kFileNotFound);
    }
  }
}

TEST(LinuxRegistry, MissingFilesAndOtherKindsOfFileAreAbsent) {
  SettingsFile file(kGoodFile);
  const std::string fifo = file.folder.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The folder and the FIFO both exist and are refused by kind. The FIFO has no writer, so a
  // blocking open would wait here and the test would hang.
  for (const std::string& path : {file.folder.path + "/missing.conf", file.folder.path, fifo}) {
    SCOPED_TRACE(path);
    auto value = LinuxRegistry(path).getLocalMachineValue(R"(Software\AmneziaWG)",
                                                          "DangerousScriptExecution");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().code(), win::kFileNotFound);
  }
}

TEST(LinuxRegistry, FollowsALinkToAFileOnlyRootMayWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
  SettingsFile file(kGoodFile);
  ASSERT_EQ(chown(file.path().c_str(), 0, 0), 0);
  const std::string link = file.folder.path + "/link.conf";
  // The link's own mode plays no part: the checks read the opened file, which is the target.
  ASSERT_EQ(symlink(file.path().c_str(), link.c_str()), 0);
  auto value = LinuxRegistry(link).getLocalMachineValue(R"(Software\Example)", "Greeting");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(value->text, "hello   there");
  // Only the target changes here. The same link then stops counting, which shows that the target's
  // mode decides.
  ASSERT_EQ(chmod(file.path().c_str(), 0666), 0);
  EXPECT_EQ(
      LinuxRegistry(link).getLocalMachineValue(R"(Software\Example)", "Greeting").error().code(),
      win::kFileNotFound);
}

}  // namespace
}  // namespace hl
