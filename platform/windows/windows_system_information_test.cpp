// The kernel's module list through the real ntdll.
#include "platform/windows/windows_system_information.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/under_wine.h"
#include "platform/windows/windows_file_version.h"

namespace hl {
namespace {

constexpr uint32_t kStatusInvalidInfoClass = 0xC0000003;

// One record of the module list: its full path and where the file name starts in it.
struct ModuleRecord {
  std::string path;
  bool pathEnded;  // a NUL ends the path within its field
  uint16_t fileNameOffset;
};

ModuleRecord moduleRecord(std::span<const uint8_t> list, size_t index) {
  const auto record =
      list.subspan(module_list::kModulesAt + index * module_list::kRecordSize, module_list::kRecordSize);
  const char* field = reinterpret_cast<const char*>(record.data() + module_list::kFullPathAt);
  const size_t length = strnlen(field, module_list::kFullPathSize);
  uint16_t offset;
  std::memcpy(&offset, record.data() + module_list::kFileNameOffsetAt, sizeof offset);
  return {std::string(field, length), length < module_list::kFullPathSize, offset};
}

TEST(WindowsSystemInformation, TheModuleListIsAskedForAgainWithTheLengthItNames) {
  WindowsSystemInformation system;
  std::vector<uint8_t> buffer(8);
  uint32_t length = 0;
  ASSERT_EQ(system.ntQuerySystemInformation(kSystemModuleInformation, buffer, length),
            kStatusInfoLengthMismatch);
  ASSERT_GT(length, 8u);

  buffer.assign(length, 0xCC);
  ASSERT_EQ(system.ntQuerySystemInformation(kSystemModuleInformation, buffer, length),
            kStatusSuccess);
  ASSERT_GE(length, sizeof(uint32_t));
  ASSERT_LE(length, buffer.size());
  uint32_t count;
  std::memcpy(&count, buffer.data(), sizeof count);
  ASSERT_GT(count, 0u);
  ASSERT_LE(module_list::kModulesAt + count * module_list::kRecordSize, length);
  for (uint32_t i = 0; i < count; ++i) {
    const ModuleRecord module = moduleRecord(buffer, i);
    ASSERT_TRUE(module.pathEnded) << "module " << i;
    EXPECT_LT(module.fileNameOffset, module.path.size()) << module.path;
    EXPECT_EQ(module.path.find_last_of('\\') + 1, module.fileNameOffset) << module.path;
  }
}

// The module list names files by their kernel object path; "\\?\GLOBALROOT" before it makes a
// path the file calls take, which is how a module's version is read.
TEST(WindowsSystemInformation, AModulesObjectPathReachesItsFile) {
  if (runningUnderWine()) {
    GTEST_SKIP() << "the \\\\?\\GLOBALROOT object namespace prefix is not resolved by file calls "
                    "under Wine";
  }
  WindowsSystemInformation system;
  std::vector<uint8_t> buffer(1 << 20);
  uint32_t length = 0;
  ASSERT_EQ(system.ntQuerySystemInformation(kSystemModuleInformation, buffer, length),
            kStatusSuccess);
  const std::string path = moduleRecord(buffer, 0).path;  // the first module is the kernel itself
  WindowsFileVersionInfo versions;
  const Result<uint32_t> size = versions.getFileVersionInfoSize("\\\\?\\GLOBALROOT" + path);
  EXPECT_TRUE(size) << path << ": " << size.error().message();
}

TEST(WindowsSystemInformation, AnUnknownClassIsRefused) {
  WindowsSystemInformation system;
  std::vector<uint8_t> buffer(64);
  uint32_t length = 0;
  EXPECT_EQ(system.ntQuerySystemInformation(0xFFFF, buffer, length), kStatusInvalidInfoClass);
}

}  // namespace
}  // namespace hl
