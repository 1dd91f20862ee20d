// Name resolution through Winsock's GetAddrInfoW, and WinINet's connected state. The backend owns
// its Winsock start-up: WSAStartup when made, WSACleanup when destroyed.
#pragma once

#include <mutex>

#include "platform/name_resolver.h"

namespace hl {

class WindowsNameResolver final : public NameResolver {
 public:
  WindowsNameResolver();
  ~WindowsNameResolver() override;
  WindowsNameResolver(const WindowsNameResolver&) = delete;
  WindowsNameResolver& operator=(const WindowsNameResolver&) = delete;

  // Failures are the WSA code alone (WSAHOST_NOT_FOUND, WSATRY_AGAIN, ...), so callers can tell
  // them apart; a failed WSAStartup is its own code. An answer without IPv4 or IPv6 addresses is
  // an empty list.
  Result<std::vector<ResolvedAddress>> getAddrInfo(std::string_view host) override;
  // wininet.dll is loaded from the system folder at the first call; false when it cannot be.
  bool internetConnected() override;

 private:
  int startup_;  // WSAStartup's result; 0 when Winsock is ours to clean up
  std::once_flag wininetLoaded_;
  void* wininet_ = nullptr;  // HMODULE, freed with the backend
  using ConnectedState = int(__stdcall*)(unsigned long*, unsigned long);
  ConnectedState connectedState_ = nullptr;
};

}  // namespace hl
