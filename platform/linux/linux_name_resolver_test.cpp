/*
 * Checks the resolver against the system's own getaddrinfo and the route parsing against lines
 * written out by hand. The resolving tests use address literals and localhost, so they need no
 * outside name server. The route tests come in two layers: single lines go straight to the line
 * predicates, then whole tables are written to a temporary folder whose paths are given to the
 * resolver's constructor. The real tables under /proc are not consulted, so the machine's own
 * network does not change the outcome.
 */
#include "platform/linux/linux_name_resolver.h"
#include "platform/linux/temp_folder.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace hl {
namespace {

TEST(LinuxNameResolver, AddressLiteralsResolveToThemselvesWithTheirScope) {
  struct Case {
    const char* host;
    const char* address;
    uint32_t scope;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", 0},
      {"2001:db8::1", "2001:db8::1", 0},
      {"fe80::1%1", "fe80::1", 1},
  };
  LinuxNameResolver resolver;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto answer = resolver.getAddrInfo(c.host);
    ASSERT_TRUE(answer) << answer.error().message();
    // One entry per address, because the resolver asks for datagram sockets; with no socket type
    // in the hints, getaddrinfo lists an address once for each type.
    ASSERT_EQ(answer->size(), 1u);
    // The scope is returned apart from the address: "fe80::1%1" gives the text "fe80::1" and the
    // scope number 1.
    EXPECT_EQ((*answer)[0].address.text(), c.address);
    EXPECT_EQ((*answer)[0].scopeId, c.scope);
  }
}

TEST(LinuxNameResolver, KeepsTheOrderTheSystemGives) {
  // localhost comes from the hosts file; whatever the system lists, the port lists in order.
  addrinfo hints{};
  // The hints must match those in getAddrInfo(), or the two lists could differ in length and
  // order.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &list), 0);
  // Only the families are kept, since the list is freed before the resolver runs.
  std::vector<int> families;
  for (addrinfo* e = list; e != nullptr; e = e->ai_next) families.push_back(e->ai_family);
  freeaddrinfo(list);

  auto answer = LinuxNameResolver().getAddrInfo("localhost");
  ASSERT_TRUE(answer) << answer.error().message();
  // Fatal on a mismatch, because the loop below indexes both lists with one counter.
  ASSERT_EQ(answer->size(), families.size());
  bool loopback = false;
  for (size_t i = 0; i < families.size(); ++i) {
    EXPECT_EQ((*answer)[i].address.isV4(), families[i] == AF_INET) << i;
    // Either loopback address will do: a hosts file may list localhost under one family or both.
    loopback |= (*answer)[i].address.text() == "127.0.0.1" || (*answer)[i].address.text() == "::1";
  }
  EXPECT_TRUE(loopback);
}

TEST(LinuxNameResolver, NameWithANulInsideIsNotFound) {
  // The length is given because a view made from the bare literal would stop at the NUL: 9
  // letters, the NUL and 8 more characters make 18. Passed on as a C string, the name would be
  // "localhost" and resolve.
  auto answer = LinuxNameResolver().getAddrInfo(std::string_view("localhost\0.example", 18));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), win::kWsaHostNotFound);
}

TEST(LinuxNameResolver, ResolverFailuresBecomeTheWsaCodesCallersKnow) {
  struct Case {
    int eai;
    // Empty for failures that carry a text and no number; the two checks after the loop look at
    // those texts.
    std::optional<uint32_t> code;
  } cases[] = {
      {EAI_NONAME, win::kWsaHostNotFound}, {EAI_AGAIN, win::kWsaTryAgain},
      {EAI_NODATA, win::kWsaNoData},       {EAI_ADDRFAMILY, win::kWsaNoData},
      {EAI_MEMORY, win::kNotEnoughMemory}, {EAI_FAIL, std::nullopt},
      {EAI_SYSTEM, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eai);
    // EIO goes in with every code, but only EAI_SYSTEM makes use of it.
    const Error error = addrInfoError(c.eai, EIO);
    ASSERT_TRUE(error.failed());
    EXPECT_EQ(error.code(), c.code);
  }
  EXPECT_NE(addrInfoError(EAI_SYSTEM, EIO).message().find(std::strerror(EIO)), std::string::npos);
  EXPECT_NE(addrInfoError(EAI_FAIL, 0).message().find(gai_strerror(EAI_FAIL)), std::string::npos);
}

TEST(LinuxNameResolver, DefaultRouteLinesOfTheIpv4Table) {
  // The flags are hexadecimal bits: 0003 includes the up bit 0001, 0002 lacks it, and 0201 is up
  // but also has the reject bit 0200. The header splits into eleven fields like a real route, so
  // it is refused because "Destination" is not eight hexadecimal digits.
  struct Case {
    const char* line;
    bool isDefault;
  } cases[] = {
      {"eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0", true},
      {"wlan0\t00000000\t00000000\t0001\t0\t0\t600\t00000000\t0\t0\t0", true},
      {"eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0", false},  // a subnet
      {"eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0", false},  // not up
      {"*\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0", false},     // unreachable
      {"lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0", false},
      {"Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT",
       false},
      {"eth0\t0000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0", false},      // short field
      {"eth0\t0000000G\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0", false},     // not hex
      {"eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0", false},        // a field missing
      {"eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\t9", false},  // one too many
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(isIpv4DefaultRouteLine(c.line), c.isDefault);
  }
}

TEST(LinuxNameResolver, DefaultRouteLinesOfTheIpv6Table) {
  // A default route needs all 32 destination digits and the prefix length to be zero. The flags
  // are the ninth field: 00000003 is up, 00000002 is not, and 00200200 has the reject bit without
  // the up bit. Runs of blanks before the device count as one separator.
  const std::string zero(32, '0');
  const std::string hop = "fd000000000000000000000000000001";
  struct Case {
    std::string line;
    bool isDefault;
  } cases[] = {
      {zero + " 00 " + zero + " 00 " + hop + " 00000400 00000003 00000000 00000003     eth0", true},
      {zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200       lo",
       false},  // the kernel's unreachable default
      {"fd000000000000000000000000000000 40 " + zero + " 00 " + zero +
           " 00000100 00000001 00000000 00000001     eth0",
       false},  // a subnet
      {zero + " 00 " + zero + " 00 " + hop + " 00000400 00000003 00000000 00000002     eth0",
       false},  // not up
      {zero + " 00 " + zero + " 00 " + hop + " 00000400 00000003 00000000 0000000x     eth0",
       false},
      {zero + " 00 " + zero + " 00 " + hop + " 00000400 00000003 00000000 00000003", false},
      {"garbage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(isIpv6DefaultRouteLine(c.line), c.isDefault);
  }
}

// Two route files in a temporary folder, written by each case.
struct RouteFiles {
  std::string v4() const { return folder.path + "/route"; }
  std::string v6() const { return folder.path + "/ipv6_route"; }
  // The stream is a temporary, so the text is flushed and the file closed before the call returns
  // and the resolver opens it.
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  }
  TempFolder folder;
};

TEST(LinuxNameResolver, ConnectedWhenEitherTableHasADefaultRoute) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string v4Default = "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  const std::string v4Subnet = "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
  const std::string zero(32, '0');
  const std::string v6Default =
      zero + " 00 " + zero + " 00 " + zero + " 00000400 00000003 00000000 00000003     eth0\n";
  // Well past the 512 bytes the resolver accepts for a line. Such a line must be skipped without
  // ending the scan, so a default route after it still counts.
  const std::string overlong(5000, 'x');
  struct Case {
    const char* name;
    std::optional<std::string> v4, v6;  // nullopt: the file is missing
    bool connected;
  } cases[] = {
      {"ipv4 default", header + v4Subnet + v4Default, "", true},
      {"ipv6 default only", header + v4Subnet, v6Default, true},
      {"no default", header + v4Subnet, "", false},
      {"files missing", std::nullopt, std::nullopt, false},
      {"after an overlong line", header + overlong + "\n" + v4Default, std::nullopt, true},
      {"overlong line ending the file", header + overlong, std::nullopt, false},
      {"last line without newline", header + v4Default.substr(0, v4Default.size() - 1), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so a table left unwritten is really missing and not left over
    // from the case before. An empty text is different: that file exists and has no lines.
    RouteFiles files;
    if (c.v4) RouteFiles::write(files.v4(), *c.v4);
    if (c.v6) RouteFiles::write(files.v6(), *c.v6);
    EXPECT_EQ(LinuxNameResolver(files.v4(), files.v6()).internetConnected(), c.connected);
  }
}

}  // namespace
}  // namespace hl
