// GUIDs, the executable's path, and the Windows-only facilities (service manager, module list,
// version resources), including the tunnel's pitfall checks run against them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "platform/linux/linux_current_process.h"
#include "platform/linux/linux_file_version.h"
#include "platform/linux/linux_guid.h"
#include "platform/linux/linux_services.h"
#include "platform/linux/linux_system_information.h"
#include "platform/sim/sim_machine.h"
#include "tunnel/pitfalls.h"

namespace hl {
namespace {

TEST(LinuxGuids, RandomVersionFourGuidsThatDiffer) {
  LinuxGuids guids;
  std::set<Guid> seen;
  for (int i = 0; i < 64; ++i) {
    auto guid = guids.create();
    ASSERT_TRUE(guid) << guid.error().message();
    const std::string text = guidText(*guid);
    // The indices count an opening brace: 1 + 8 + 1 + 4 + 1 = 15 is where the third group starts,
    // and 15 + 4 + 1 = 20 is the fourth. A digit with the top bits 10 runs from 1000 to 1011,
    // which is 8 to B.
    EXPECT_EQ(text[15], '4') << text;  // version nibble of Data3
    EXPECT_NE(std::string("89AB").find(text[20]), std::string::npos) << text;  // variant 10xx
    seen.insert(*guid);
  }
  // A repeated GUID would leave the set smaller than the number created.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(LinuxCurrentProcess, TheExecutableOfThisProcess) {
  auto path = LinuxCurrentProcess().executablePath();
  ASSERT_TRUE(path) << path.error().message();
  ASSERT_FALSE(path->empty());
  EXPECT_EQ(path->front(), '/');
  EXPECT_TRUE(path->ends_with("/platform_linux_test")) << *path;
  struct stat byPath {
  }, bySelf{};
  // stat follows /proc/self/exe to the running file, so equal inodes tie the returned path to that
  // file and not just to its name.
  ASSERT_EQ(stat(path->c_str(), &byPath), 0);
  ASSERT_EQ(stat("/proc/self/exe", &bySelf), 0);
  EXPECT_EQ(byPath.st_ino, bySelf.st_ino);
}

TEST(LinuxServices, TheManagerOpensAndHasNoService) {
  LinuxServices services;
  auto manager = services.openSCManager(kScManagerAllAccess);
  ASSERT_TRUE(manager) << manager.error().message();
  // Opening the manager succeeds and the refusal comes with each service, so a caller meets the
  // ordinary answer for a service that is not installed. Spelling and an empty name make no
  // difference.
  for (const char* name : {"dnscache", "Dnscache", "WireGuardManager", ""}) {
    auto service = (*manager)->openService(name, kServiceQueryConfig);
    ASSERT_FALSE(service) << name;
    EXPECT_EQ(service.error().code(), win::kServiceDoesNotExist);
  }
}

TEST(LinuxSystemInformation, NoClassIsOfferedAndTheBufferIsLeftAlone) {
  LinuxSystemInformation info;
  for (uint32_t infoClass : {kSystemModuleInformation, 0u, 5u, 0xFFFFFFFFu}) {
    // The 0xA5 fill and the length of 12345 are there to be noticed: a write into the buffer would
    // show, and a length of 0 proves that the call set it.
    std::vector<uint8_t> buffer(64, 0xA5);
    uint32_t length = 12345;
    EXPECT_EQ(info.ntQuerySystemInformation(infoClass, buffer, length), kStatusInvalidInfoClass);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xA5));
  }
}

TEST(LinuxFileVersionInfo, FilesHaveNoVersionResource) {
  LinuxFileVersionInfo versions;
  // Files that exist lack the resource, while a missing file or a Windows device path counts as
  // not found. The string with an embedded NUL is 9 characters long and must not be cut to
  // "/bin/sh", which exists and would give the other code.
  struct Case {
    std::string path;
    uint32_t code;
  } cases[] = {
      {"/proc/self/exe", kErrorResourceTypeNotFound},
      {"/bin/sh", kErrorResourceTypeNotFound},
      {"/nonexistent/netkvm.sys", win::kFileNotFound},
      {R"(\\?\GLOBALROOT\SystemRoot\System32\drivers\netkvm.sys)", win::kFileNotFound},
      {std::string("/bin/sh\0x", 9), win::kFileNotFound},
      {"", win::kFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto size = versions.getFileVersionInfoSize(c.path);
    ASSERT_FALSE(size);
    EXPECT_TRUE(size.error().hasCode(c.code)) << size.error().message();
    std::vector<uint8_t> block(92);
    // Reading the block must fail with the same code as asking for its size.
    EXPECT_TRUE(versions.getFileVersionInfo(c.path, block).hasCode(c.code));
  }
  EXPECT_EQ(versions.getFileVersionInfoSize("/bin/sh").error().message(),
            "The specified resource type cannot be found in the image file.");
  const std::vector<uint8_t> block(92, 0);
  EXPECT_EQ(versions.verQueryValue(block, "\\").error().code(), win::kInvalidParameter);
}

// The static pitfall checks with these backends: they end quietly, writing nothing. The same
// checks on a simulated machine with the conditions they look for do warn, so silence here is the
// backends' answer, not a check that never speaks.
TEST(LinuxWindowsOnlyPorts, StaticPitfallChecksSkipQuietly) {
  struct Setup {
    const char* name;
    bool linux;
    size_t warnings;
  } setups[] = {{"linux backends", true, 0}, {"sim with both conditions", false, 2}};
  // Both rounds prepare the same simulated machine with the service disabled and the driver
  // loaded. What differs is which backends answer, so 0 against 2 warnings comes down to them.
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    SimMachine machine;
    machine.services.setService("dnscache", {service_start::kDisabled, "DNS Client"});
    const std::string netkvm = R"(\SystemRoot\System32\drivers\netkvm.sys)";
    machine.systemFiles.addModule(netkvm);
    // The version is read through the \\?\GLOBALROOT form of the path that the module list gives.
    // Shifting 100 by 48 puts it in the top 16 bits of the 64-bit version, that is 100.0.0.0.
    machine.systemFiles.setFileVersion(R"(\\?\GLOBALROOT)" + netkvm, uint64_t{100} << 48);
    LinuxServices services;
    LinuxSystemInformation systemInfo;
    LinuxFileVersionInfo fileVersions;
    std::mutex mutex;
    std::vector<std::string> lines;
    Log log([&](const LogLine& line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line.full);
    });
    {
      // The checks live in a scope of their own, because their destructor waits for them. Counting
      // the lines earlier could miss a warning still on its way.
      PitfallChecks checks(setup.linux ? PitfallPorts{services, systemInfo, fileVersions,
                                                      machine.network, machine.network, log}
                                       : PitfallPorts{machine.services, machine.systemFiles,
                                                      machine.systemFiles, machine.network,
                                                      machine.network, log});
      checks.evaluateStaticPitfalls();
    }  // waits for the checks
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines.size(), setup.warnings);
    for (const std::string& line : lines) EXPECT_NE(line.find("Warning: "), std::string::npos);
  }
}

}  // namespace
}  // namespace hl
