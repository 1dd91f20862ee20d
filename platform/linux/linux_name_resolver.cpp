#include "platform/linux/linux_name_resolver.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/linux/errno_error.h"
#include "platform/linux/line_reader.h"
#include "platform/linux/unique_fd.h"

namespace hl {
namespace {

constexpr uint32_t kRouteUp = 0x0001;      // RTF_UP
constexpr uint32_t kRouteReject = 0x0200;  // RTF_REJECT: unreachable, prohibit, blackhole
// Route lines are about 150 bytes; longer ones are not the kernel's and are skipped.
constexpr size_t kMaxRouteLine = 512;
// Full Internet tables have about a million routes; nothing beyond this is read.
constexpr size_t kMaxRouteLines = 4'000'000;

// Splits on blanks into at most N fields; the count found (N + 1 when there are more).
template <size_t N>
size_t fields(std::string_view line, std::array<std::string_view, N>& out) {
  size_t count = 0;
  size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) return count;
    const size_t end = std::min(line.find_first_of(" \t", at), line.size());
    if (count == N) return N + 1;
    out[count++] = line.substr(at, end - at);
    at = end;
  }
}

// Exactly `digits` hexadecimal digits, nothing else.
bool parseHex(std::string_view text, size_t digits, uint32_t& value) {
  if (text.size() != digits || digits > 8) return false;
  value = 0;
  for (char c : text) {
    uint32_t nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else {
      return false;
    }
    value = value << 4 | nibble;
  }
  return true;
}

bool allZeroHex(std::string_view text, size_t digits) {
  return text.size() == digits && text.find_first_not_of('0') == std::string_view::npos;
}

bool usableDevice(std::string_view device) {
  return device != "lo" && device != "*";
}

// Whether any line of the file at `path` passes `isDefault`; false when it cannot be read.
bool anyLine(const std::string& path, bool (*isDefault)(std::string_view)) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  LineReader reader(fd.get(), kMaxRouteLine);
  for (size_t lines = 0; lines < kMaxRouteLines; ++lines) {
    std::string_view line;
    auto status = reader.next(line);
    if (!status || *status == LineReader::Status::kEnd) return false;
    if (*status == LineReader::Status::kLine && isDefault(line)) return true;
  }
  return false;
}

}  // namespace

Error addrInfoError(int eaiCode, int systemErrno) {
  switch (eaiCode) {
    case EAI_NONAME:
      return Error::system(win::kWsaHostNotFound);
    case EAI_AGAIN:
      return Error::system(win::kWsaTryAgain);
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return Error::system(win::kWsaNoData);
    case EAI_MEMORY:
      return Error::system(win::kNotEnoughMemory);  // WSA_NOT_ENOUGH_MEMORY has the same number
    case EAI_SYSTEM:
      return errnoError("getaddrinfo", systemErrno);
    default:
      // EAI_FAIL and the rest are not retried by any caller: the resolver's own words serve best.
      return Error::text(std::string("getaddrinfo: ") + gai_strerror(eaiCode));
  }
}

bool isIpv4DefaultRouteLine(std::string_view line) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
  std::array<std::string_view, 11> f;
  if (fields(line, f) != f.size()) return false;
  uint32_t destination, flags, mask;
  if (!parseHex(f[1], 8, destination) || !parseHex(f[3], 4, flags) || !parseHex(f[7], 8, mask)) {
    return false;
  }
  return destination == 0 && mask == 0 && (flags & kRouteUp) != 0 && (flags & kRouteReject) == 0 &&
         usableDevice(f[0]);
}

bool isIpv6DefaultRouteLine(std::string_view line) {
  // destination prefix-length source source-length next-hop metric refcnt use flags device
  std::array<std::string_view, 10> f;
  if (fields(line, f) != f.size()) return false;
  uint32_t flags;
  if (!allZeroHex(f[0], 32) || !allZeroHex(f[1], 2) || !parseHex(f[8], 8, flags)) return false;
  return (flags & kRouteUp) != 0 && (flags & kRouteReject) == 0 && usableDevice(f[9]);
}

Result<std::vector<ResolvedAddress>> LinuxNameResolver::getAddrInfo(std::string_view host) {
  // A name with a NUL inside would be cut short by the C call and name another host.
  if (host.find('\0') != std::string_view::npos) return Error::system(win::kWsaHostNotFound);
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (status != 0) return addrInfoError(status, errno);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, &freeaddrinfo);
  std::vector<ResolvedAddress> out;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in address;
      std::memcpy(&address, entry->ai_addr, sizeof address);
      std::array<uint8_t, 4> bytes;
      std::memcpy(bytes.data(), &address.sin_addr, bytes.size());
      out.push_back({IpAddress::v4(bytes), 0});
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 address;
      std::memcpy(&address, entry->ai_addr, sizeof address);
      std::array<uint8_t, 16> bytes;
      std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
      out.push_back({IpAddress::v6(bytes), address.sin6_scope_id});
    }
  }
  // Windows answers a name without addresses of a usable family this way.
  if (out.empty()) return Error::system(win::kWsaNoData);
  return out;
}

bool LinuxNameResolver::internetConnected() {
  return anyLine(ipv4Routes_, isIpv4DefaultRouteLine) ||
         anyLine(ipv6Routes_, isIpv6DefaultRouteLine);
}

}  // namespace hl
