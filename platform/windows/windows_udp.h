// The engine's UDP layer on Windows: one socket per family on the same port, bound to an interface
// with IP_UNICAST_IF / IPV6_UNICAST_IF, blackholing by dropping sends, datagrams moved by
// registered I/O where the system offers it and by overlapped I/O where it does not.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/udp.h"

namespace hl {

struct RIO_EXTENSION_FUNCTION_TABLE;  // platform/windows/registered_io.h

// Where a socket layer gets the registered I/O table for a socket (a SOCKET): Winsock's by
// default, a test's own in tests. A failure means the layer works with overlapped I/O instead.
using RegisteredIoSource = std::function<Result<RIO_EXTENSION_FUNCTION_TABLE>(uintptr_t socket)>;

class WindowsUdp final : public UdpStack {
 public:
  // Registered I/O where Winsock offers it.
  WindowsUdp();
  // Registered I/O from `registeredIo`; none at all without one.
  explicit WindowsUdp(RegisteredIoSource registeredIo);
  ~WindowsUdp() override;

  std::unique_ptr<UdpSocketLayer> createSocketLayer() override;

 private:
  const RegisteredIoSource registeredIo_;
};

}  // namespace hl
