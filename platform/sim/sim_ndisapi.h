// The simulated Windows Packet Filter driver behind the packet filter port. Its adapter list
// follows the simulated network; injected frames go through the loaded static filter table and
// end on the network, at the stack, dropped, or in the adapter's user-mode queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ndisapi.h"
#include "platform/sim/sim_faults.h"
#include "platform/sim/sim_network.h"

namespace hl {

// Where a frame ended.
enum class SimFrameEnd { kNetwork, kStack, kDropped };

struct SimFrameEvent {
  uint64_t adapter = 0;
  SimFrameEnd end = SimFrameEnd::kNetwork;
  std::vector<uint8_t> frame;
};

// One rule as canonical text, for state dumps and comparisons.
std::string staticFilterText(const StaticFilter& rule);

class SimNdis final : public NdisApi {
 public:
  explicit SimNdis(SimNetwork& network);
  SimNdis(const SimNdis&) = delete;
  SimNdis& operator=(const SimNdis&) = delete;

  void setDriverLoaded(bool loaded);
  void setVersion(uint32_t version);
  // The driver's handle of a network adapter.
  uint64_t handleOf(uint64_t luid) const;
  // Adds the NDISWAN IP (or IPv6) adapter; returns its handle.
  uint64_t addWanAdapter(bool ipv6);
  // Adds a RAS link to the NDISWAN adapter of the address's family, the address placed in the
  // protocol buffer where the driver keeps it.
  void addRasLink(const IpAddress& address, const MacAddress& local, const MacAddress& remote);

  // A frame that `adapter` sends (`outgoing`) or receives; the driver decides its way at once.
  void injectFrame(uint64_t adapter, bool outgoing, std::vector<uint8_t> frame);
  // Blocks until every user-mode queue is empty and no reader holds a batch.
  void awaitUserModeIdle();
  // Takes the recorded ends of frames.
  std::vector<SimFrameEvent> takeFrameEvents();

  std::optional<std::vector<StaticFilter>> filterTable() const;
  // The adapter's mode; 0 for an adapter that left the list.
  uint32_t adapterMode(uint64_t adapter) const;
  int openHandles() const;
  SimFaults& faults() { return faults_; }
  // Driver state as canonical text: adapters with their mode, then the loaded table.
  std::string text() const;

  Result<std::unique_ptr<NdisDriver>> openDriver() override;

 private:
  class Handle;
  struct Wan {
    uint64_t handle;
    bool ipv6;
    std::vector<RasLink> links;
  };
  struct Queue {
    uint32_t mode = 0;
    std::deque<IntermediateBuffer> packets;
    bool busy = false;  // a reader took a batch and has not come back for more
  };

  std::vector<NdisAdapter> adaptersLocked() const;
  bool knownLocked(uint64_t adapter) const;
  void recordLocked(uint64_t adapter, SimFrameEnd end, const uint8_t* frame, size_t length);
  std::optional<FilterAction> matchLocked(uint64_t adapter, bool outgoing,
                                          const std::vector<uint8_t>& frame) const;

  SimNetwork& network_;
  SimFaults faults_;
  mutable std::mutex mutex_;  // guards every field below
  std::condition_variable_any changed_;
  bool loaded_ = true;
  uint32_t version_ = 0x03042000;
  int openHandles_ = 0;
  std::vector<Wan> wans_;
  std::optional<std::vector<StaticFilter>> table_;
  std::map<uint64_t, Queue> queues_;
  std::vector<SimFrameEvent> events_;
};

}  // namespace hl
