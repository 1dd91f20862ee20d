#include "platform/linux/linux_token.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <functional>
#include <string>

#include "tunnel/privileges.h"

namespace hl {
namespace {

struct Sets {
  uint64_t effective, permitted, inheritable;
};

Sets capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  if (syscall(SYS_capget, &header, data.data()) != 0) return {~0ull, ~0ull, ~0ull};
  return {data[0].effective | uint64_t{data[1].effective} << 32,
          data[0].permitted | uint64_t{data[1].permitted} << 32,
          data[0].inheritable | uint64_t{data[1].inheritable} << 32};
}

constexpr uint64_t bit(uint32_t cap) {
  return uint64_t{1} << cap;
}

// Runs `body` in a child process, which changes its capabilities without touching this one: the
// child's exit status, 0 when every check in it passed, else the number of the first that failed.
int inChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The "Cap...:" line of a program started now, as it reads /proc/self/status: its hex mask.
uint64_t capabilityOfNewProgram(const char* field) {
  int out[2];
  if (pipe(out) != 0) return ~0ull;
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl("/bin/cat", "cat", "/proc/self/status", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; text.size() < 65536 && (got = read(out[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  waitpid(child, nullptr, 0);
  const size_t at = text.find(std::string("\n") + field + ":\t");
  if (at == std::string::npos) return ~0ull;
  const char* digits = text.data() + at + std::strlen(field) + 3;
  uint64_t mask = 0;
  const auto [end, error] = std::from_chars(digits, text.data() + text.size(), mask, 16);
  return error == std::errc() && end - digits == 16 ? mask : ~0ull;
}

TEST(LinuxToken, NamesOfCapabilitiesAndTheKeptPrivilege) {
  struct Case {
    const char* name;
    std::optional<uint64_t> value;
  } cases[] = {
      {"SeLoadDriverPrivilege", CAP_NET_ADMIN},
      {"seloaddriverprivilege", CAP_NET_ADMIN},
      {"CAP_NET_ADMIN", CAP_NET_ADMIN},
      {"cap_net_admin", CAP_NET_ADMIN},
      {"CAP_CHOWN", 0},
      {"CAP_SYS_ADMIN", CAP_SYS_ADMIN},
      {"CAP_CHECKPOINT_RESTORE", 40},
      {"SeDebugPrivilege", std::nullopt},
      {"CAP_NET_ADMIN ", std::nullopt},
      {"", std::nullopt},
  };
  LinuxToken token;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = token.lookupPrivilegeValue(c.name);
    if (c.value) {
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(*value, *c.value);
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().code(), win::kNoSuchPrivilege);
    }
  }
}

TEST(LinuxToken, ThePrivilegeListIsThePermittedCapabilities) {
  const Sets sets = capabilities();
  LinuxToken token;
  const uint32_t size = token.tokenPrivilegesSize();
  const size_t count = static_cast<size_t>(std::popcount(sets.permitted));
  ASSERT_EQ(size, 4 + 12 * count);
  auto bytes = token.tokenPrivileges(size);
  ASSERT_TRUE(bytes) << bytes.error().message();
  ASSERT_EQ(bytes->size(), size);
  const auto read = [&](size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t{(*bytes)[at + i]} << (8 * i);
    return value;
  };
  EXPECT_EQ(read(0, 4), count);
  uint64_t listed = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t luid = read(4 + 12 * i, 8);
    ASSERT_LT(luid, 64u);
    listed |= bit(static_cast<uint32_t>(luid));
    const bool effective = (sets.effective & bit(static_cast<uint32_t>(luid))) != 0;
    EXPECT_EQ(read(12 + 12 * i, 4), effective ? kSePrivilegeEnabled : 0u) << luid;
  }
  EXPECT_EQ(listed, sets.permitted);
  if (count > 0) {
    auto small = token.tokenPrivileges(size - 1);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().code(), win::kInsufficientBuffer);
  }
}

TEST(LinuxToken, DroppingPrivilegesKeepsOnlyNetAdminEvenForWhatRootStartsLater) {
  if (geteuid() != 0 || (capabilities().permitted & bit(CAP_NET_ADMIN)) == 0 ||
      (capabilities().effective & bit(CAP_SETPCAP)) == 0) {
    GTEST_SKIP() << "needs root with CAP_NET_ADMIN and CAP_SETPCAP";
  }
  const int failed = inChild([] {
    LinuxToken token;
    if (dropPrivileges(token)) return 1;  // the tunnel's own sequence
    const Sets after = capabilities();
    if (after.effective != bit(CAP_NET_ADMIN) || after.permitted != bit(CAP_NET_ADMIN)) return 2;
    if ((after.inheritable & ~bit(CAP_NET_ADMIN)) != 0) return 3;
    for (uint32_t cap = 0; cap <= CAP_LAST_CAP; ++cap) {
      if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != (cap == CAP_NET_ADMIN ? 1 : 0)) return 4;
    }
    // A program root starts now gets nothing back but what is left.
    if (capabilityOfNewProgram("CapBnd") != bit(CAP_NET_ADMIN)) return 5;
    if ((capabilityOfNewProgram("CapEff") & ~bit(CAP_NET_ADMIN)) != 0) return 6;
    // The list now holds the one privilege.
    auto bytes = token.tokenPrivileges(token.tokenPrivilegesSize());
    if (!bytes || bytes->size() != 16 || (*bytes)[0] != 1 || (*bytes)[4] != CAP_NET_ADMIN) return 7;
    // What is gone cannot be touched again.
    const LuidAndAttributes again[] = {{CAP_SYS_ADMIN, kSePrivilegeRemoved}};
    if (token.adjustTokenPrivileges(again).code() != win::kNotAllAssigned) return 8;
    return 0;
  });
  EXPECT_EQ(failed, 0) << "check " << failed << " failed in the child";
}

TEST(LinuxToken, EnablingAndDisablingMovesOnlyTheEffectiveSet) {
  if (geteuid() != 0 || (capabilities().permitted & bit(CAP_SYS_ADMIN)) == 0) {
    GTEST_SKIP() << "needs root with CAP_SYS_ADMIN";
  }
  const int failed = inChild([] {
    LinuxToken token;
    const Sets before = capabilities();
    const LuidAndAttributes disable[] = {{CAP_SYS_ADMIN, 0}};
    if (token.adjustTokenPrivileges(disable)) return 1;
    Sets now = capabilities();
    if (now.effective != (before.effective & ~bit(CAP_SYS_ADMIN)) ||
        now.permitted != before.permitted) {
      return 2;
    }
    const LuidAndAttributes enable[] = {{CAP_SYS_ADMIN, kSePrivilegeEnabled}};
    if (token.adjustTokenPrivileges(enable)) return 3;
    now = capabilities();
    if (now.effective != before.effective || now.permitted != before.permitted) return 4;
    // One entry the token cannot change leaves every entry unapplied.
    const LuidAndAttributes mixed[] = {{CAP_SYS_ADMIN, kSePrivilegeRemoved}, {64, 0}};
    if (token.adjustTokenPrivileges(mixed).code() != win::kNotAllAssigned) return 5;
    now = capabilities();
    if (now.permitted != before.permitted || prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0) != 1) {
      return 6;
    }
    return 0;
  });
  EXPECT_EQ(failed, 0) << "check " << failed << " failed in the child";
}

}  // namespace
}  // namespace hl
