#include "platform/windows/windows_name_resolver.h"

// Winsock's headers come before windows.h, which would otherwise pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <array>
#include <cstring>
#include <memory>

#include "platform/windows/system_function.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

struct AddrInfoFree {
  void operator()(ADDRINFOW* list) const noexcept { FreeAddrInfoW(list); }
};

std::optional<ResolvedAddress> resolvedAddress(const ADDRINFOW& entry) {
  if (entry.ai_addr == nullptr) return std::nullopt;
  if (entry.ai_family == AF_INET && entry.ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in address;
    std::memcpy(&address, entry.ai_addr, sizeof address);
    std::array<uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &address.sin_addr, bytes.size());
    return ResolvedAddress{IpAddress::v4(bytes), 0};
  }
  if (entry.ai_family == AF_INET6 && entry.ai_addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 address;
    std::memcpy(&address, entry.ai_addr, sizeof address);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
    return ResolvedAddress{IpAddress::v6(bytes), static_cast<uint32_t>(address.sin6_scope_id)};
  }
  return std::nullopt;
}

}  // namespace

WindowsNameResolver::WindowsNameResolver() {
  WSADATA data;
  startup_ = WSAStartup(MAKEWORD(2, 2), &data);
}

WindowsNameResolver::~WindowsNameResolver() {
  if (startup_ == 0) WSACleanup();
  if (wininet_ != nullptr) FreeLibrary(static_cast<HMODULE>(wininet_));
}

Result<std::vector<ResolvedAddress>> WindowsNameResolver::getAddrInfo(std::string_view host) {
  if (startup_ != 0) return Error::system(static_cast<uint32_t>(startup_));
  // The call reads the name up to its first NUL: a longer name would ask for another host.
  if (host.find('\0') != std::string_view::npos) return Error::system(win::kWsaHostNotFound);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps an address from coming back once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* list = nullptr;
  const int status = GetAddrInfoW(wideText(host).c_str(), nullptr, &hints, &list);
  if (status != 0) return Error::system(static_cast<uint32_t>(status));
  const std::unique_ptr<ADDRINFOW, AddrInfoFree> owned(list);
  std::vector<ResolvedAddress> out;
  for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (auto address = resolvedAddress(*entry)) out.push_back(*address);
  }
  return out;
}

bool WindowsNameResolver::internetConnected() {
  std::call_once(wininetLoaded_, [this] {
    const HMODULE module = LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return;
    wininet_ = module;
    connectedState_ = functionIn<ConnectedState>(module, "InternetGetConnectedState");
  });
  if (connectedState_ == nullptr) return false;
  unsigned long state = 0;
  return connectedState_(&state, 0) != 0;
}

}  // namespace hl
