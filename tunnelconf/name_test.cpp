/*
 * Checks the conversion of paths to names, and the validity of names, with tables of inputs and
 * expected results.
 */
#include "tunnelconf/name.h"

#include <gtest/gtest.h>

namespace hl {
namespace {

// The suffix match is case-sensitive, so "wg0.CONF" fails on its suffix, while "con.conf" passes
// that step and fails as the reserved name "con".
TEST(TunnelNameFromPath, SuffixesAndErrors) {
  const struct {
    const char* path;
    const char* nameOrError;
  } cases[] = {
      {R"(C:\x\wg0.conf)", "wg0"},
      {R"(C:\x\wg0.conf.dpapi)", "wg0"},
      {"/etc/tunnels/office-1.conf", "office-1"},
      {"/etc/tunnels/wg0.conf/", "wg0"},
      {R"(C:\x\wg0.CONF)", "Path must end in either .conf.dpapi or .conf"},
      {R"(C:\x\.conf)", "Path must end in either .conf.dpapi or .conf"},
      {R"(C:\x\.conf.dpapi)", "Path must end in either .conf.dpapi or .conf"},
      {R"(C:\x\a.conf.dpapi)", "a"},
      {"wg0.txt", "Path must end in either .conf.dpapi or .conf"},
      {R"(C:\x\my tunnel.conf)", "Tunnel name is not valid"},
      {R"(C:\x\con.conf)", "Tunnel name is not valid"},
  };
  for (const auto& c : cases) {
    auto name = TunnelNameFromPath(c.path, Variant::kHushlink);
    EXPECT_EQ(name ? *name : name.error().message(), c.nameOrError) << c.path;
  }
}

// The length limit is met from both sides, with 32 and 33 characters. "com10" is not reserved, as
// the list stops at COM9, and "nul.x" is refused only by the variant that also checks the part
// before the last dot.
TEST(IsValidTunnelName, PatternAndReservedNames) {
  const struct {
    std::string name;
    bool hushlink, corelink;
  } cases[] = {
      {"wg0", true, true},
      {"a_b=c+d.e-f", true, true},
      {std::string(32, 'a'), true, true},
      {std::string(33, 'a'), false, false},
      {"", false, false},
      {"con", false, false},
      {"COM7", false, false},
      {"lpt9", false, false},
      {"com10", true, true},
      {"my tunnel", false, false},
      {"tunnel/1", false, false},
      {"nul.x", true, false},
      {"Aux.conf.x", true, true},
      {"aux.", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidTunnelName(c.name, Variant::kHushlink), c.hushlink) << c.name;
    EXPECT_EQ(IsValidTunnelName(c.name, Variant::kCorelink), c.corelink) << c.name;
  }
}

}  // namespace
}  // namespace hl
