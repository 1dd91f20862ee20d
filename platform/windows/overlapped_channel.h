// A family's datagrams through overlapped WSARecvMsg, completed on an I/O completion port, and
// WSASendMsg with UDP segmentation where the system offers it.
#pragma once

#include <memory>

#include "platform/windows/datagram_channel.h"
#include "platform/windows/udp_sockets.h"

namespace hl {

// Takes `socket` over and posts its receives.
Result<std::unique_ptr<DatagramChannel>> createOverlappedChannel(UniqueSocket socket);

}  // namespace hl
