// The UDP layer of the simulated machine: records how each family's socket is bound.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/sim/sim_faults.h"
#include "platform/udp.h"

namespace hl {

struct SimSocketBinding {
  uint32_t interfaceIndex = 0;
  bool blackhole = false;
};

class SimUdp final : public UdpStack {
 public:
  explicit SimUdp(SimFaults& faults) : faults_(faults) {}

  std::unique_ptr<UdpSocketLayer> createSocketLayer() override;

  // The bindings of the open layer's sockets, in the order they were made.
  std::vector<std::pair<IpFamily, SimSocketBinding>> bindings() const;
  int openLayers() const;

 private:
  class Layer;
  SimFaults& faults_;
  mutable std::mutex mutex_;  // guards the fields below
  std::vector<std::pair<IpFamily, SimSocketBinding>> bindings_;
  int openLayers_ = 0;
  uint16_t nextPort_ = 49152;
};

}  // namespace hl
