// The UDP layer of the simulated machine: records how each family's socket is bound, and carries
// datagrams between the machine's open layers by port. A datagram to a port no layer holds is kept
// for the test to read, as if it had left the machine.
#pragma once

#include <condition_variable>
#include <deque>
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

// A datagram that left the machine.
struct SimSentDatagram {
  IpAddress to;
  uint16_t port = 0;
  std::vector<uint8_t> bytes;
};

class SimUdp final : public UdpStack {
 public:
  explicit SimUdp(SimFaults& faults) : faults_(faults) {}

  std::unique_ptr<UdpSocketLayer> createSocketLayer() override;

  // The bindings of the open layer's sockets, in the order they were made.
  std::vector<std::pair<IpFamily, SimSocketBinding>> bindings() const;
  int openLayers() const;
  // Datagrams that left the machine, oldest first (the most recent 1024).
  std::vector<SimSentDatagram> sentAway() const;
  // A datagram from outside the machine reaches the layer bound to `port`; false when none is.
  bool arrive(const IpAddress& from, uint16_t fromPort, uint16_t port,
              std::vector<uint8_t> bytes);

 private:
  class Layer;
  struct Queued {
    IpAddress from;
    uint16_t fromPort = 0;
    std::vector<uint8_t> bytes;
  };
  // What one open socket holds; found by family and port.
  struct Socket {
    std::deque<Queued> received;
    bool blackhole = false;
  };
  static constexpr size_t kSocketQueue = 4096;  // datagrams beyond this are dropped
  static constexpr size_t kSentAwayKept = 1024;

  void deliverLocked(Socket& socket, Queued datagram);

  SimFaults& faults_;
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable_any received_;
  std::vector<std::pair<IpFamily, SimSocketBinding>> bindings_;
  int openLayers_ = 0;
  uint16_t nextPort_ = 49152;
  std::map<std::pair<IpFamily, uint16_t>, Socket> sockets_;
  std::deque<SimSentDatagram> sentAway_;
};

}  // namespace hl
