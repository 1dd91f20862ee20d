// The kit's two-slot user-mode packet filter: each slot diverts one adapter's packets to a packet
// thread that hands them to the slot's callbacks and re-injects them by verdict. A watcher thread
// stops a slot whose adapter leaves the driver's adapter list. Packets are read into buffers the
// filter owns for its lifetime, judged in place and sent from the same buffers: nothing is copied
// or allocated per packet or per batch.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/wardhook/addon_log.h"
#include "platform/ndisapi.h"

namespace hl::wardhook {

enum class packet_action : int { pass = 0, drop = 1, revert = 2, route = 3, route_revert = 4 };

using packet_callback = std::function<packet_action(uint64_t adapter, IntermediateBuffer& buffer)>;

// Slot 0 outgoing, slot 0 incoming, slot 1 outgoing, slot 1 incoming; an empty one passes.
using slot_callbacks = std::array<packet_callback, 4>;

class dual_packet_filter {
 public:
  static constexpr size_t kBatch = 510;

  // Opens the driver, reads its adapter list and starts the watcher. Throws std::runtime_error
  // when the driver is not loaded and std::system_error when the thread cannot start.
  dual_packet_filter(NdisApi& ndis, addon_log& log, slot_callbacks callbacks);
  // Stops both slots and the watcher, then closes the driver.
  ~dual_packet_filter();
  dual_packet_filter(const dual_packet_filter&) = delete;
  dual_packet_filter& operator=(const dual_packet_filter&) = delete;

  // True when the slot runs already, or when the adapter is in the list, was switched to
  // filtering and the slot's packet thread started. Throws std::system_error when the thread
  // cannot start.
  bool start_filter(uint64_t adapter, int slot);
  // Returns the slot's adapter to normal mode, flushes its queue and ends its thread.
  void stop_filter(int slot);

 private:
  struct listed_adapter {
    uint64_t handle;
    std::string friendly_name;
  };

  // Where a packet goes after its verdict.
  enum destination : size_t { own_network, own_stack, other_network, other_stack, destinations };

  // One slot's packet buffers and the lists of them sent to each destination, sized for a whole
  // batch once; used only by the slot's packet thread.
  struct slot_buffers {
    slot_buffers();
    std::vector<IntermediateBuffer> packets;
    std::vector<IntermediateBuffer*> batch;  // points at `packets`, handed to every read
    std::array<std::vector<const IntermediateBuffer*>, destinations> out;
  };

  void stop_locked(int slot);
  void watch(std::stop_token stop);
  void run_slot(int slot, uint64_t adapter, std::stop_token stop);
  packet_action judge(int slot, uint64_t adapter, IntermediateBuffer& packet);
  // Judges the first `count` packets of the slot's batch in place and sends each to where its
  // verdict says.
  void judge_and_send(int slot, uint64_t adapter, slot_buffers& buffers, size_t count);
  std::optional<std::vector<listed_adapter>> read_adapters();

  std::unique_ptr<NdisDriver> driver_;
  addon_log& log_;
  const slot_callbacks callbacks_;
  std::mutex control_mutex_;  // serialises slot start and stop (controller, watcher); guards
                              // adapters_ and threads_
  std::vector<listed_adapter> adapters_;
  std::array<std::unique_ptr<slot_buffers>, 2> buffers_;  // each used by its slot's thread
  std::array<std::jthread, 2> threads_;
  mutable std::mutex running_mutex_;  // guards running_, which packet threads read
  std::array<uint64_t, 2> running_{};  // adapter of each running slot; 0 when stopped
  std::jthread watcher_;              // last: started once everything above exists
};

}  // namespace hl::wardhook
