// Files' version resources through the real version.dll.
#include "platform/windows/windows_file_version.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/utf.h"
#include "platform/windows/windows_processes.h"

namespace hl {
namespace {

constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr uint32_t kErrorResourceDataNotFound = 1812;
constexpr uint32_t kErrorResourceTypeNotFound = 1813;

// Copies the bytes because `at` need not be aligned for a uint32_t. Nothing checks the range: the
// caller makes sure that at + 4 lies within `bytes`.
uint32_t read32(std::span<const uint8_t> bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

std::string systemFile(const char* name) {
  WindowsProcesses processes;
  return processes.systemDirectory().value() + "\\" + name;
}

// The whole version resource of `path`, through the port.
Result<std::vector<uint8_t>> versionBlock(FileVersionInfo& versions, const std::string& path) {
  // The size comes first because the block must be allocated before the second call fills it; that
  // call takes its length from the span.
  const Result<uint32_t> size = versions.getFileVersionInfoSize(path);
  if (!size) return size.error();
  std::vector<uint8_t> block(*size);
  if (Error error = versions.getFileVersionInfo(path, block)) return error;
  return block;
}

// The file version of `path` as major.minor.build.revision halves, or the error on the way.
Result<std::pair<uint32_t, uint32_t>> fileVersion(const std::string& path) {
  WindowsFileVersionInfo versions;
  Result<std::vector<uint8_t>> block = versionBlock(versions, path);
  if (!block) return block.error();
  // The name "\" is the root of the version resource, whose value is the fixed information.
  const Result<std::span<const uint8_t>> fixed = versions.verQueryValue(*block, "\\");
  if (!fixed) return fixed.error();
  // The size is checked first, so the reads at offsets 0, 8 and 12 stay inside the value.
  if (fixed->size() != 52 || read32(*fixed, 0) != kFixedInfoSignature) {
    return Error::text("not a VS_FIXEDFILEINFO");
  }
  // Each half packs two 16-bit numbers, the more significant one on top: version 10.0 is
  // 0x000A0000 in the first half.
  return std::pair{read32(*fixed, 8), read32(*fixed, 12)};
}

TEST(WindowsFileVersion, TheFixedInformationOfASystemFile) {
  const auto version = fileVersion(systemFile("kernel32.dll"));
  ASSERT_TRUE(version) << version.error().message();
  // The exact version depends on the system, so the test asks only that major and minor are not
  // both zero.
  EXPECT_NE(version->first, 0u);
}

TEST(WindowsFileVersion, ANonAsciiPathReadsTheSameVersion) {
  wchar_t folder[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
  const std::wstring copy = std::wstring(folder) + L"versi\u00f3n-\u2713-" +
                            std::to_wstring(GetCurrentProcessId()) + L".dll";
  const std::string source = systemFile("kernel32.dll");
  const std::u16string wideSource = utf8ToUtf16(source);
  // Copying unit by unit between the string types works because wchar_t is 16 bits on Windows.
  ASSERT_TRUE(CopyFileW(std::wstring(wideSource.begin(), wideSource.end()).c_str(), copy.c_str(),
                        FALSE));
  const auto copied = fileVersion(utf16UnitsToUtf8(std::u16string(copy.begin(), copy.end())));
  // The copy is deleted before any assertion on its version can end the test.
  DeleteFileW(copy.c_str());
  const auto original = fileVersion(source);
  ASSERT_TRUE(copied) << copied.error().message();
  ASSERT_TRUE(original) << original.error().message();
  EXPECT_EQ(*copied, *original);
}

TEST(WindowsFileVersion, FilesWithoutAVersionResource) {
  wchar_t program[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
  const std::string self = utf16UnitsToUtf8(std::u16string(program, program + wcslen(program)));
  const std::string systemFolder = WindowsProcesses().systemDirectory().value();
  struct Case {
    std::string path;
    std::vector<uint32_t> codes;  // one of them
  };
  // The last path needs its explicit count: 13 characters of "\kernel32.dll", the NUL and three
  // more make 17. Without the count the string would end at the NUL and name the real
  // kernel32.dll, which has a version, so the case would no longer test the refusal.
  const Case cases[] = {
      {systemFolder + "\\no-such-file.dll", {win::kFileNotFound}},
      {"C:\\no\\such\\folder\\file.dll", {win::kPathNotFound, win::kFileNotFound}},
      {self, {kErrorResourceTypeNotFound, kErrorResourceDataNotFound}},
      {systemFolder + std::string("\\kernel32.dll\0.txt", 17), {win::kFileNotFound}},
  };
  WindowsFileVersionInfo versions;
  for (const Case& c : cases) {
    const Result<uint32_t> size = versions.getFileVersionInfoSize(c.path);
    ASSERT_FALSE(size) << c.path;
    bool known = false;
    // One listed code is enough, since the system may report the same missing thing in more than
    // one way.
    for (uint32_t code : c.codes) known = known || size.error().hasCode(code);
    EXPECT_TRUE(known) << c.path << ": " << size.error().message();
  }
}

TEST(WindowsFileVersion, ValuesAreViewsInsideTheBlock) {
  WindowsFileVersionInfo versions;
  // The views taken below point into this vector, so it must outlive them and keep its size.
  Result<std::vector<uint8_t>> block = versionBlock(versions, systemFile("kernel32.dll"));
  ASSERT_TRUE(block) << block.error().message();

  // A string value's length counts UTF-16 units: the view holds the whole text and its NUL.
  const auto translation = versions.verQueryValue(*block, "\\VarFileInfo\\Translation");
  ASSERT_TRUE(translation) << translation.error().message();
  ASSERT_GE(translation->size(), 4u);
  // The first entry holds the language in its low half and the code page in its high half. Bytes
  // 09 04 B0 04 read as 0x04B00409, which gives the name "\StringFileInfo\040904b0\FileVersion".
  const uint32_t languageAndPage = read32(*translation, 0);
  char name[64];
  std::snprintf(name, sizeof name, "\\StringFileInfo\\%04x%04x\\FileVersion",
                languageAndPage & 0xFFFF, languageAndPage >> 16);
  const auto text = versions.verQueryValue(*block, name);
  ASSERT_TRUE(text) << name << ": " << text.error().message();
  ASSERT_GE(text->size(), 4u);
  EXPECT_EQ(text->size() % 2, 0u);
  EXPECT_EQ(text->back(), 0);
  EXPECT_EQ((*text)[text->size() - 2], 0);
  EXPECT_GE(text->data(), block->data());
  EXPECT_LE(text->data() + text->size(), block->data() + block->size());

  // The other spellings of the same name reach the same text, counted the same way.
  for (const char* spelling : {"StringFileInfo\\%04x%04x\\FileVersion",
                               "\\\\StringFileInfo\\%04x%04x\\FileVersion",
                               "\\stringfileinfo\\%04x%04x\\FileVersion"}) {
    // Each spelling has the same two %04x fields, so one argument list fits them all.
    std::snprintf(name, sizeof name, spelling, languageAndPage & 0xFFFF, languageAndPage >> 16);
    const auto same = versions.verQueryValue(*block, name);
    ASSERT_TRUE(same) << name << ": " << same.error().message();
    EXPECT_EQ(same->data(), text->data()) << name;
    // The size shows that the spelling was recognised as a string value: counted in bytes instead,
    // the view would be half as long.
    EXPECT_EQ(same->size(), text->size()) << name;
  }

  // The error arrives wrapped in the name of the operation, and hasCode still finds the system
  // code inside it.
  EXPECT_TRUE(versions.verQueryValue(*block, "\\StringFileInfo\\00000000\\None").error().hasCode(
      win::kNotFound));
  // A block that claims more bytes than it has is never handed to the system.
  std::vector<uint8_t> shortBlock(block->begin(), block->begin() + 40);
  // The 40 bytes keep the original header, whose first 16 bits still give the full length, so the
  // length check refuses the block.
  EXPECT_TRUE(versions.verQueryValue(shortBlock, "\\").error().hasCode(win::kInvalidData));
}

}  // namespace
}  // namespace hl
