// The engine's UDP layer on Linux: one socket per family on the same port, interface binding
// with SO_BINDTODEVICE, blackholing by dropping sends, batched receives with recvmmsg, runs of
// datagrams sent with UDP segmentation and received with UDP GRO where the kernel offers them.
#pragma once

#include "platform/udp.h"

namespace hl {

class LinuxUdp final : public UdpStack {
 public:
  std::unique_ptr<UdpSocketLayer> createSocketLayer() override;
};

}  // namespace hl
