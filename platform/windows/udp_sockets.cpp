/*
 * Opens, configures and queries Winsock UDP sockets and converts between socket addresses and the
 * engine's own. openUdpSocket() sets the options, then binds to an address made by toSockaddr();
 * fromSockaddr() does the reverse for received datagrams. coalescedSegmentSize() reads the control
 * data that comes with a receive once setReceiveCoalescing() has been accepted. Failures keep
 * their Winsock code, except where a plain false or 0 is the answer.
 */
#include "platform/windows/udp_sockets.h"

#include <mswsock.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/windows/registered_io.h"

namespace hl {
namespace {

// Socket buffers large enough for bursts at several Gbit/s; the system may give less.
constexpr int kSocketBuffer = 7 << 20;

// The zone counts only if all of it is a number: "12" gives 12, while "12x", "eth0", an empty zone
// and a number too large for 32 bits give 0, meaning no scope.
uint32_t scopeOf(const std::string& zone) {
  uint32_t index = 0;
  const auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
  return error == std::errc() && end == zone.data() + zone.size() ? index : 0;
}

Error setOption(SOCKET socket, int level, int option, DWORD value, const char* what) {
  if (setsockopt(socket, level, option, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return lastSocketError(what);
  }
  return {};
}

}  // namespace

Error socketError(const char* what, int code) {
  return Error::wrap(what, Error::system(static_cast<uint32_t>(code)));
}

Error lastSocketError(const char* what) { return socketError(what, WSAGetLastError()); }

Result<UniqueSocket> openUdpSocket(IpFamily family, uint16_t port, bool registeredIo) {
  const int domain = family == IpFamily::kV4 ? AF_INET : AF_INET6;
  DWORD flags = WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT;
  if (registeredIo) flags |= WSA_FLAG_REGISTERED_IO;
  UniqueSocket socket(WSASocketW(domain, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, flags));
  // A missing family is a successful result holding an empty socket, so callers must test the
  // socket as well as the result.
  if (!socket && WSAGetLastError() == WSAEAFNOSUPPORT) return UniqueSocket();
  if (!socket) return lastSocketError("WSASocket");
  // Set before binding, so that an IPv4 socket can be bound to the same port beside this one.
  if (family == IpFamily::kV6) {
    if (Error error = setOption(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt IPV6_V6ONLY")) {
      return error;
    }
  }
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    (void)setOption(socket.get(), SOL_SOCKET, option, kSocketBuffer, "setsockopt");  // best effort
  }
  BOOL reportReset = FALSE;
  DWORD returned = 0;
  if (WSAIoctl(socket.get(), SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0,
               &returned, nullptr, nullptr) != 0) {
    return lastSocketError("WSAIoctl SIO_UDP_CONNRESET");
  }
  SOCKADDR_INET address{};
  const IpAddress any = family == IpFamily::kV4 ? IpAddress::v4({}) : IpAddress::v6({});
  const int length = toSockaddr(any, port, address);
  if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return lastSocketError("bind");
  }
  return socket;
}

// Gives the port the system chose when the socket was bound to port 0; 0 here means the query
// failed.
uint16_t boundPort(SOCKET socket) {
  SOCKADDR_INET address{};
  int length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.si_family == AF_INET ? address.Ipv4.sin_port : address.Ipv6.sin6_port);
}

// Only reads the option: an answer of whatever value shows that the system knows it, and the
// socket is unchanged.
bool offersSendSegmentation(SOCKET socket) {
  DWORD size = 0;
  int length = sizeof size;
  return getsockopt(socket, IPPROTO_UDP, kUdpSendMsgSize, reinterpret_cast<char*>(&size),
                    &length) == 0;
}

bool setReceiveCoalescing(SOCKET socket, DWORD size) {
  return !setOption(socket, IPPROTO_UDP, kUdpRecvMaxCoalescedSize, size,
                    "setsockopt UDP_RECV_MAX_COALESCED_SIZE");
}

// Buffers of 65535 and 2048 bytes give false, because one small buffer is enough to rule it out;
// an empty batch gives true.
bool wantsCoalescing(std::span<const UdpDatagram> batch) {
  return std::all_of(batch.begin(), batch.end(),
                     [](const UdpDatagram& d) { return d.buffer.size() >= kMaxCoalescedBytes; });
}

// Returns the length of the family's own structure, which bind() is given instead of the size of
// the whole union.
int toSockaddr(const IpAddress& address, uint16_t port, SOCKADDR_INET& out) {
  std::memset(&out, 0, sizeof out);
  if (address.isV4()) {
    out.Ipv4.sin_family = AF_INET;
    out.Ipv4.sin_port = htons(port);
    std::memcpy(&out.Ipv4.sin_addr, address.bytes(), 4);
    return sizeof out.Ipv4;
  }
  out.Ipv6.sin6_family = AF_INET6;
  out.Ipv6.sin6_port = htons(port);
  std::memcpy(&out.Ipv6.sin6_addr, address.bytes(), 16);
  out.Ipv6.sin6_scope_id = scopeOf(address.zone());
  return sizeof out.Ipv6;
}

// Any family other than AF_INET is read as IPv6, so `in` must hold one of the two.
void fromSockaddr(const SOCKADDR_INET& in, UdpDatagram& out) {
  if (in.si_family == AF_INET) {
    std::array<uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &in.Ipv4.sin_addr, 4);
    out.from = IpAddress::v4(bytes);
    out.fromPort = ntohs(in.Ipv4.sin_port);
    return;
  }
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &in.Ipv6.sin6_addr, 16);
  const ULONG scope = in.Ipv6.sin6_scope_id;
  // Scope 12 becomes zone "12", which scopeOf() turns back into 12 for a reply; scope 0 becomes no
  // zone.
  out.from = IpAddress::v6(bytes, scope == 0 ? std::string() : std::to_string(scope));
  out.fromPort = ntohs(in.Ipv6.sin6_port);
}

size_t coalescedSegmentSize(std::span<const uint8_t> control) {
  constexpr size_t kHeader = sizeof(WSACMSGHDR);
  size_t offset = 0;
  while (offset + kHeader <= control.size()) {
    WSACMSGHDR header;
    std::memcpy(&header, control.data() + offset, kHeader);
    // Zeroed space after the last message has length 0 and ends the walk here; without this check
    // the offset would never advance. The subtraction cannot wrap, as the loop condition keeps
    // offset below the size.
    if (header.cmsg_len < kHeader || header.cmsg_len > control.size() - offset) return 0;
    const size_t data = offset + WSA_CMSGDATA_ALIGN(kHeader);
    // With a 16-byte header, a message of length 20 at offset 0 has its data at 16, and 16 + 4 <=
    // 20 lets the DWORD be read.
    if (header.cmsg_level == IPPROTO_UDP && header.cmsg_type == kUdpCoalescedInfo &&
        data + sizeof(DWORD) <= offset + header.cmsg_len) {
      DWORD size = 0;
      std::memcpy(&size, control.data() + data, sizeof size);
      return size;
    }
    offset += WSA_CMSGHDR_ALIGN(header.cmsg_len);
  }
  return 0;
}

// The socket serves only to reach its provider, which fills in the table of function pointers.
Result<RIO_EXTENSION_FUNCTION_TABLE> systemRegisteredIo(SOCKET socket) {
  GUID id = kWsaidMultipleRio;
  RIO_EXTENSION_FUNCTION_TABLE table{};
  table.cbSize = sizeof table;
  DWORD returned = 0;
  if (WSAIoctl(socket, kSioGetMultipleExtensionFunctionPointer, &id, sizeof id, &table,
               sizeof table, &returned, nullptr, nullptr) != 0) {
    return lastSocketError("WSAIoctl SIO_GET_MULTIPLE_EXTENSION_FUNCTION_POINTER");
  }
  return table;
}

}  // namespace hl
