// A family's datagrams through registered I/O: one registered region holding every buffer, one
// request queue on the socket, a completion queue each for receives and sends, both signalling an
// event; receives posted ahead and taken in batches, sends deferred and committed per batch.
#pragma once

#include <memory>

#include "platform/windows/datagram_channel.h"
#include "platform/windows/registered_io.h"
#include "platform/windows/udp_sockets.h"

namespace hl {

// Takes `socket` (opened for registered I/O) over and posts its receives.
Result<std::unique_ptr<DatagramChannel>> createRioChannel(const RIO_EXTENSION_FUNCTION_TABLE& rio,
                                                          UniqueSocket socket);

}  // namespace hl
