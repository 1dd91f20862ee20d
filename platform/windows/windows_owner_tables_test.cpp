// The owner-module tables: the system's own (Wine's, whose rows name process 0 and which lacks the
// owner-module calls) with connections this test opens, and tables the test writes itself,
// broken in the ways a table or an owner answer can be.
#include "platform/windows/windows_owner_tables.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/iphelper.h"
#include "platform/windows/iphlpapi_calls.h"
#include "platform/windows/owner_module_rows.h"
#include "platform/windows/under_wine.h"

namespace hl {
namespace {

uint16_t networkOrder(uint16_t port) {
  return htons(port);
}

// A socket of the test's own, closed on every path.
struct Socket {
  explicit Socket(int type) : handle(socket(AF_INET, type, 0)) {}
  ~Socket() {
    if (handle != INVALID_SOCKET) closesocket(handle);
  }
  uint16_t boundPort() const {
    sockaddr_in address{};
    int length = sizeof address;
    getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  SOCKET handle;
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

class SystemOwnerTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { WSACleanup(); }

  // Fetches a table as the owner lookup does: offered sizes grow until the table fits.
  template <class Row, class Fetch>
  uint32_t fetch(std::vector<Row>& rows, Fetch fetchInto) {
    uint32_t size = 0;
    uint32_t result = fetchInto(rows, size);
    for (int round = 0; result == kErrorInsufficientBuffer && round < 8; ++round) {
      size *= 2;
      result = fetchInto(rows, size);
    }
    return result;
  }

  IphlpapiLibrary library = IphlpapiLibrary::system();
  WindowsOwnerTables tables{library.calls()};
};

TEST_F(SystemOwnerTablesTest, TcpTableListsAConnectionOfThisProcess) {
  Socket listener(SOCK_STREAM);
  sockaddr_in any = loopback(0);
  ASSERT_EQ(bind(listener.handle, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(listener.handle, 1), 0);
  Socket client(SOCK_STREAM);
  sockaddr_in server = loopback(listener.boundPort());
  ASSERT_EQ(connect(client.handle, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);

  std::vector<TcpOwnerModuleRow> rows;
  ASSERT_EQ(
      fetch(rows,
            [&](auto& r, uint32_t& size) { return tables.getExtendedTcpTable(kAfInet, r, size); }),
      0u);
  const TcpOwnerModuleRow* ours = nullptr;
  for (const TcpOwnerModuleRow& row : rows) {
    if (row.localPort == networkOrder(client.boundPort()) &&
        row.remotePort == networkOrder(listener.boundPort())) {
      ours = &row;
    }
  }
  ASSERT_NE(ours, nullptr) << rows.size() << " rows, none of the connection";
  EXPECT_EQ(ours->localAddress[0], 127);
  EXPECT_EQ(ours->remoteAddress[0], 127);
  EXPECT_EQ(ours->owningPid, runningUnderWine() ? 0u : GetCurrentProcessId());

  uint32_t size = 0;
  const uint32_t asked = tables.getOwnerModuleFromTcpEntry(kAfInet, *ours, nullptr, size);
  if (library.calls().GetOwnerModuleFromTcpEntry == nullptr) {
    EXPECT_EQ(asked, win::kProcNotFound);
    GTEST_SKIP() << "this iphlpapi.dll has no GetOwnerModuleFromTcpEntry (Wine 8 lacks it): "
                    "the module path of a row cannot be read here";
  }
  ASSERT_EQ(asked, kErrorInsufficientBuffer);
  OwnerModuleBasicInfo info;
  ASSERT_EQ(tables.getOwnerModuleFromTcpEntry(kAfInet, *ours, &info, size), 0u);
  ASSERT_TRUE(info.modulePath.has_value());
  EXPECT_NE(info.modulePath->find(u"owner_tables_test"), std::u16string::npos);
}

TEST_F(SystemOwnerTablesTest, UdpTableListsASocketOfThisProcess) {
  Socket udp(SOCK_DGRAM);
  sockaddr_in any = loopback(0);
  ASSERT_EQ(bind(udp.handle, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);

  std::vector<UdpOwnerModuleRow> rows;
  ASSERT_EQ(
      fetch(rows,
            [&](auto& r, uint32_t& size) { return tables.getExtendedUdpTable(kAfInet, r, size); }),
      0u);
  const UdpOwnerModuleRow* ours = nullptr;
  for (const UdpOwnerModuleRow& row : rows) {
    if (row.localPort == networkOrder(udp.boundPort())) ours = &row;
  }
  ASSERT_NE(ours, nullptr) << rows.size() << " rows, none of the socket";
  EXPECT_EQ(ours->owningPid, runningUnderWine() ? 0u : GetCurrentProcessId());

  uint32_t size = 0;
  const uint32_t asked = tables.getOwnerModuleFromUdpEntry(kAfInet, *ours, nullptr, size);
  if (library.calls().GetOwnerModuleFromUdpEntry == nullptr) {
    EXPECT_EQ(asked, win::kProcNotFound);
    GTEST_SKIP() << "this iphlpapi.dll has no GetOwnerModuleFromUdpEntry (Wine 8 lacks it)";
  }
  ASSERT_EQ(asked, kErrorInsufficientBuffer);
}

TEST_F(SystemOwnerTablesTest, ASmallBufferAsksForTheWholeTableAndUnknownFamiliesAreRefused) {
  std::vector<TcpOwnerModuleRow> rows;
  uint32_t size = 4;  // less than the table's header
  EXPECT_EQ(tables.getExtendedTcpTable(kAfInet, rows, size), kErrorInsufficientBuffer);
  EXPECT_GE(size, kTcpTableHeader);
  uint32_t any = 0;
  EXPECT_EQ(tables.getExtendedTcpTable(99, rows, any), win::kInvalidParameter);
  std::vector<UdpOwnerModuleRow> udp;
  EXPECT_EQ(tables.getExtendedUdpTable(99, udp, any), win::kInvalidParameter);
}

// Tables written by the test: a count, then rows, in a buffer of its choice.
template <class Mib>
std::vector<uint8_t> tableBytes(uint32_t count, const std::vector<Mib>& rows, size_t extra = 0) {
  std::vector<uint8_t> bytes(8 + rows.size() * sizeof(Mib) + extra);
  std::memcpy(bytes.data(), &count, sizeof count);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::memcpy(bytes.data() + 8 + i * sizeof(Mib), &rows[i], sizeof(Mib));
  }
  return bytes;
}

std::vector<uint8_t> cutShort(std::vector<uint8_t> bytes) {
  bytes.pop_back();
  return bytes;
}

MIB_TCPROW_OWNER_MODULE tcp4Mib(uint16_t localPort, uint32_t pid) {
  MIB_TCPROW_OWNER_MODULE mib{};
  mib.dwState = MIB_TCP_STATE_ESTAB;
  mib.dwLocalAddr = htonl(0xC0A8010A);  // 192.168.1.10
  mib.dwLocalPort = htons(localPort);
  mib.dwRemoteAddr = htonl(0x5DB8D822);  // 93.184.216.34
  mib.dwRemotePort = htons(443);
  mib.dwOwningPid = pid;
  mib.liCreateTimestamp.QuadPart = 0x0123456789ABCDEF;
  for (int i = 0; i < TCPIP_OWNING_MODULE_SIZE; ++i) mib.OwningModuleInfo[i] = 0x1000 + i;
  return mib;
}

TEST(OwnerModuleRows, TcpTablesAreReadOnlyAsFarAsTheirBytesHoldRows) {
  const std::vector<MIB_TCPROW_OWNER_MODULE> two = {tcp4Mib(50000, 7), tcp4Mib(50001, 8)};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t result;
    size_t rows;
  };
  const Case cases[] = {
      {"empty", tableBytes<MIB_TCPROW_OWNER_MODULE>(0, {}), 0, 0},
      {"two rows", tableBytes(2, two), 0, 2},
      {"oversized: one row counted in room for two and more", tableBytes(1, two, 100), 0, 1},
      {"truncated: three counted, two present", tableBytes(3, two), win::kInvalidData, 0},
      {"a row cut short", cutShort(tableBytes(2, two)), win::kInvalidData, 0},
      {"a count that overflows any size", tableBytes(0xFFFFFFFF, two), win::kInvalidData, 0},
      {"shorter than the header", std::vector<uint8_t>(7), win::kInvalidData, 0},
  };
  for (const Case& c : cases) {
    std::vector<TcpOwnerModuleRow> rows(5);  // left from an earlier read
    const uint32_t result = owner_rows::readTcpTable(c.bytes, kAfInet, rows);
    EXPECT_EQ(result, c.result) << c.what;
    if (result == 0) {
      EXPECT_EQ(rows.size(), c.rows) << c.what;
    }
  }
}

TEST(OwnerModuleRows, ARowReadsAsTheSystemWroteItAndGoesBackUnchanged) {
  const MIB_TCPROW_OWNER_MODULE mib = tcp4Mib(50000, 7);
  // At an odd address: the bytes a caller hands over need not be aligned.
  std::vector<uint8_t> bytes = tableBytes(1, std::vector{mib});
  bytes.insert(bytes.begin(), 0);
  std::vector<TcpOwnerModuleRow> rows;
  ASSERT_EQ(owner_rows::readTcpTable(std::span(bytes).subspan(1), kAfInet, rows), 0u);
  ASSERT_EQ(rows.size(), 1u);
  const TcpOwnerModuleRow& row = rows[0];
  EXPECT_EQ((std::vector<uint8_t>(row.localAddress.begin(), row.localAddress.begin() + 4)),
            (std::vector<uint8_t>{192, 168, 1, 10}));
  EXPECT_EQ(row.localPort, htons(50000));
  EXPECT_EQ(row.remotePort, htons(443));
  EXPECT_EQ(row.owningPid, 7u);
  const MIB_TCPROW_OWNER_MODULE back = owner_rows::tcp4Row(row);
  EXPECT_EQ(std::memcmp(&back, &mib, sizeof mib), 0);
}

TEST(OwnerModuleRows, RowsOfEveryKindGoBackUnchanged) {
  MIB_TCP6ROW_OWNER_MODULE tcp6{};
  MIB_UDPROW_OWNER_MODULE udp4{};
  MIB_UDP6ROW_OWNER_MODULE udp6{};
  for (int i = 0; i < 16; ++i)
    tcp6.ucLocalAddr[i] = tcp6.ucRemoteAddr[15 - i] = udp6.ucLocalAddr[i] =
        static_cast<UCHAR>(i + 1);
  tcp6.dwLocalScopeId = 3;
  tcp6.dwRemoteScopeId = 4;
  tcp6.dwLocalPort = htons(1);
  tcp6.dwRemotePort = htons(2);
  tcp6.dwState = MIB_TCP_STATE_SYN_SENT;
  tcp6.dwOwningPid = 9;
  udp4.dwLocalAddr = htonl(0x7F000001);
  udp4.dwLocalPort = htons(53);
  udp4.dwFlags = 1;
  udp6.dwLocalScopeId = 5;
  udp6.dwLocalPort = htons(5353);
  for (auto* info : {tcp6.OwningModuleInfo, udp4.OwningModuleInfo, udp6.OwningModuleInfo}) {
    for (int i = 0; i < TCPIP_OWNING_MODULE_SIZE; ++i) info[i] = 0xAB00 + i;
  }
  std::vector<TcpOwnerModuleRow> tcpRows;
  std::vector<UdpOwnerModuleRow> udpRows;
  ASSERT_EQ(owner_rows::readTcpTable(tableBytes(1, std::vector{tcp6}), kAfInet6, tcpRows), 0u);
  const auto tcp6Back = owner_rows::tcp6Row(tcpRows.at(0));
  EXPECT_EQ(std::memcmp(&tcp6Back, &tcp6, sizeof tcp6), 0);
  ASSERT_EQ(owner_rows::readUdpTable(tableBytes(1, std::vector{udp4}), kAfInet, udpRows), 0u);
  const auto udp4Back = owner_rows::udp4Row(udpRows.at(0));
  EXPECT_EQ(std::memcmp(&udp4Back, &udp4, sizeof udp4), 0);
  ASSERT_EQ(owner_rows::readUdpTable(tableBytes(1, std::vector{udp6}), kAfInet6, udpRows), 0u);
  const auto udp6Back = owner_rows::udp6Row(udpRows.at(0));
  EXPECT_EQ(std::memcmp(&udp6Back, &udp6, sizeof udp6), 0);
  EXPECT_EQ(owner_rows::readUdpTable(tableBytes(2, std::vector{udp6}), kAfInet6, udpRows),
            win::kInvalidData);
}

// An owner answer as the system lays it out: the structure, then the name and the path.
struct OwnerAnswer {
  OwnerAnswer() : words(64) {}
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words.data()); }
  // Puts `text` with its terminator at `offset` and returns its address.
  uintptr_t put(size_t offset, const std::u16string& text) {
    std::memcpy(bytes() + offset, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return reinterpret_cast<uintptr_t>(bytes() + offset);
  }
  void pointers(uintptr_t name, uintptr_t path) {
    std::memcpy(bytes(), &name, 8);
    std::memcpy(bytes() + 8, &path, 8);
  }
  std::span<const uint8_t> first(size_t size) { return {bytes(), size}; }
  std::vector<uint64_t> words;
};

TEST(OwnerModuleRows, OwnerAnswersAreReadOnlyWithinTheirBuffer) {
  const std::u16string name = u"hushlink.exe";
  const std::u16string path = u"C:\\HL\\hushlink.exe";
  const size_t pathAt = 16 + 2 * (name.size() + 1);
  const size_t whole = pathAt + 2 * (path.size() + 1);
  auto run = [&](const char* what, auto arrange, size_t size, uint32_t result,
                 std::optional<std::u16string> wantName, std::optional<std::u16string> wantPath) {
    OwnerAnswer answer;
    arrange(answer);
    OwnerModuleBasicInfo info;
    EXPECT_EQ(owner_rows::readBasicInfo(answer.first(size), info), result) << what;
    if (result == 0) {
      EXPECT_EQ(info.moduleName, wantName) << what;
      EXPECT_EQ(info.modulePath, wantPath) << what;
    }
  };
  auto both = [&](OwnerAnswer& a) { a.pointers(a.put(16, name), a.put(pathAt, path)); };
  run("name and path", both, whole, 0, name, path);
  run(
      "no name", [&](OwnerAnswer& a) { a.pointers(0, a.put(pathAt, path)); }, whole, 0,
      std::nullopt, path);
  run("the path's terminator past the bytes given", both, whole - 1, win::kInvalidData, {}, {});
  run("no terminator anywhere",
      [&](OwnerAnswer& a) {
        both(a);
        std::memset(a.bytes() + pathAt, 'x', 512 - pathAt);
      },
      512, win::kInvalidData, {}, {});
  run("a string inside the structure",
      [&](OwnerAnswer& a) { a.pointers(reinterpret_cast<uintptr_t>(a.bytes() + 8), 0); }, whole,
      win::kInvalidData, {}, {});
  run("a string outside the buffer",
      [&](OwnerAnswer& a) { a.pointers(a.put(16, name), reinterpret_cast<uintptr_t>(&path)); },
      whole, win::kInvalidData, {}, {});
  run("a string at an odd offset", [&](OwnerAnswer& a) { a.pointers(a.put(17, name), 0); }, whole,
      win::kInvalidData, {}, {});
  run("shorter than the structure", both, 15, win::kInvalidData, {}, {});
}

}  // namespace
}  // namespace hl
