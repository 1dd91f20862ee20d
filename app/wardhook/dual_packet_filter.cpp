/*
 * Runs two packet slots over one shared driver. Starting a slot switches its adapter to tunnel
 * mode and launches a thread that waits, reads a batch, judges each packet and sends the batch on
 * by verdict; stopping undoes this and joins the thread. A watcher thread stops slots whose
 * adapter has left the list. Where both locks are needed, control_mutex_ is taken before
 * running_mutex_. Packet threads take just running_mutex_ here, so a stop can join them while
 * holding control_mutex_; a callback must therefore not start or stop a slot.
 */
#include "app/wardhook/dual_packet_filter.h"

#include <algorithm>
#include <stdexcept>

#include "base/task.h"

namespace hl::wardhook {

dual_packet_filter::slot_buffers::slot_buffers() : packets(kBatch) {
  batch.reserve(kBatch);
  // These pointers stay valid because `packets` gets its full size here and is not resized
  // afterwards.
  for (IntermediateBuffer& packet : packets) batch.push_back(&packet);
  // One verdict may claim the whole batch, so each list has room for all of it.
  for (auto& list : out) list.reserve(kBatch);
}

dual_packet_filter::dual_packet_filter(NdisApi& ndis, addon_log& log, slot_callbacks callbacks)
    : log_(log),
      callbacks_(std::move(callbacks)),
      buffers_{std::make_unique<slot_buffers>(), std::make_unique<slot_buffers>()} {
  auto driver = ndis.openDriver();
  if (!driver) throw std::runtime_error("Windows Packet Filter driver is not available!");
  driver_ = std::move(*driver);
  // A failed read leaves the list empty rather than failing construction; start_filter reads again
  // when it misses an adapter.
  adapters_ = read_adapters().value_or(std::vector<listed_adapter>{});
  watcher_ = startTask("dual_packet_filter watcher", [this](std::stop_token s) { watch(s); });
}

dual_packet_filter::~dual_packet_filter() {
  // The watcher is joined before control_mutex_ is taken: watch locks that mutex itself, so
  // joining under it could deadlock.
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  std::lock_guard lock(control_mutex_);
  stop_locked(0);
  stop_locked(1);
}

bool dual_packet_filter::start_filter(uint64_t adapter, int slot) {
  std::lock_guard lock(control_mutex_);
  {
    std::lock_guard running(running_mutex_);
    // A running slot keeps its adapter, even when the caller names a different one.
    if (running_[slot] != 0) return true;
  }
  auto listed = [&] {
    return std::any_of(adapters_.begin(), adapters_.end(),
                       [&](const listed_adapter& a) { return a.handle == adapter; });
  };
  // An adapter that arrived since the watcher last looked is not refused for that.
  if (!listed()) {
    if (auto fresh = read_adapters()) adapters_ = std::move(*fresh);
  }
  if (!listed() || !driver_->setAdapterMode(adapter, kModeSentTunnel | kModeRecvTunnel)) {
    return false;
  }
  {
    // Published before the thread starts, so the other slot can route here at once; the catch
    // below takes it back if no thread starts.
    std::lock_guard running(running_mutex_);
    running_[slot] = adapter;
  }
  try {
    threads_[slot] = startTask("dual_packet_filter slot", [this, slot, adapter](std::stop_token s) {
      run_slot(slot, adapter, s);
    });
  } catch (...) {
    std::lock_guard running(running_mutex_);
    running_[slot] = 0;
    (void)driver_->setAdapterMode(adapter, 0);
    throw;
  }
  return true;
}

void dual_packet_filter::stop_filter(int slot) {
  std::lock_guard lock(control_mutex_);
  stop_locked(slot);
}

void dual_packet_filter::stop_locked(int slot) {
  uint64_t adapter;
  {
    std::lock_guard running(running_mutex_);
    // Clearing the entry first makes later batches of the other slot drop what they would route
    // here, and a repeated stop returns early.
    adapter = std::exchange(running_[slot], 0);
  }
  if (adapter == 0) return;
  (void)driver_->setAdapterMode(adapter, 0);
  (void)driver_->flushAdapterPacketQueue(adapter);
  threads_[slot].request_stop();
  threads_[slot].join();
  threads_[slot] = {};
}

void dual_packet_filter::watch(std::stop_token stop) {
  while (driver_->waitAdapterListChange(stop)) {
    // Read before taking control_mutex_, so that a slow driver call does not hold up a start or
    // stop.
    auto read = read_adapters();
    if (!read) continue;  // keep the slots rather than judge by a list we could not read
    std::vector<listed_adapter> fresh = std::move(*read);
    std::lock_guard lock(control_mutex_);
    for (int slot : {0, 1}) {
      uint64_t adapter;
      {
        std::lock_guard running(running_mutex_);
        adapter = running_[slot];
      }
      // True for the entry that carries the slot's handle; the slot is stopped when no fresh entry
      // matches.
      auto gone = [&](const listed_adapter& a) { return a.handle == adapter; };
      if (adapter == 0 || std::any_of(fresh.begin(), fresh.end(), gone)) continue;
      auto old = std::find_if(adapters_.begin(), adapters_.end(), gone);
      log_.line("[dual_packet_filter] : " + (old == adapters_.end() ? "" : old->friendly_name) +
                " : removed. Stopping filter!");
      stop_locked(slot);
    }
    // Replaced after the loop, because the removed adapter's name is found only in the old list.
    adapters_ = std::move(fresh);
  }
}

void dual_packet_filter::run_slot(int slot, uint64_t adapter, std::stop_token stop) {
  slot_buffers& buffers = *buffers_[slot];
  while (driver_->waitPackets(adapter, stop)) {
    // The clamp keeps the indexing in judge_and_send inside the batch, whatever count the driver
    // returns.
    const size_t count = std::min(driver_->readPackets(adapter, buffers.batch), kBatch);
    judge_and_send(slot, adapter, buffers, count);
  }
}

packet_action dual_packet_filter::judge(int slot, uint64_t adapter, IntermediateBuffer& packet) {
  const bool outgoing = packet.deviceFlags == kPacketOnSend;
  // Slot 1 incoming, for example, gives 1 * 2 + 1 = 3, the last callback.
  const packet_callback& callback = callbacks_[slot * 2 + (outgoing ? 0 : 1)];
  if (!callback) return packet_action::pass;
  try {
    return callback(adapter, packet);
  } catch (...) {
    return packet_action::drop;  // a callback that failed gave no verdict: keep the packet in
  }
}

void dual_packet_filter::judge_and_send(int slot, uint64_t adapter, slot_buffers& buffers,
                                        size_t count) {
  uint64_t other;
  {
    std::lock_guard running(running_mutex_);
    // Looked up once, so all routed packets of a batch go to the same adapter.
    other = running_[1 - slot];
  }
  for (auto& list : buffers.out) list.clear();  // keeps the capacity of a whole batch
  for (size_t i = 0; i < count; ++i) {
    IntermediateBuffer& packet = *buffers.batch[i];
    // Taken before judge, whose callback may modify the packet; the direction used below is the
    // one it arrived with.
    const bool outgoing = packet.deviceFlags == kPacketOnSend;
    destination target;
    // Route keeps the direction but changes the adapter, revert turns the packet round. An
    // incoming packet of slot 0 with route_revert goes out to the network of slot 1's adapter.
    switch (judge(slot, adapter, packet)) {
      case packet_action::pass:
        target = outgoing ? own_network : own_stack;
        break;
      case packet_action::revert:
        target = outgoing ? own_stack : own_network;
        break;
      case packet_action::route:
        target = outgoing ? other_network : other_stack;
        break;
      case packet_action::route_revert:
        target = outgoing ? other_stack : other_network;
        break;
      // Drop, like a value outside the enum, puts the packet in no list, so it is not sent.
      default: continue;
    }
    // With the other slot stopped there is no adapter to route to, and the packet is dropped.
    if ((target == other_network || target == other_stack) && other == 0) continue;
    buffers.out[target].push_back(&packet);
  }
  const auto& out = buffers.out;
  if (!out[own_network].empty()) driver_->sendPacketsToAdapter(adapter, out[own_network]);
  if (!out[own_stack].empty()) driver_->sendPacketsToMstcp(adapter, out[own_stack]);
  if (!out[other_network].empty()) driver_->sendPacketsToAdapter(other, out[other_network]);
  if (!out[other_stack].empty()) driver_->sendPacketsToMstcp(other, out[other_stack]);
}

// Gives nullopt when the driver cannot list its adapters, which watch must tell apart from an
// empty list: an empty one stops the running slots.
std::optional<std::vector<dual_packet_filter::listed_adapter>>
dual_packet_filter::read_adapters() {
  std::vector<listed_adapter> list;
  auto adapters = driver_->tcpipBoundAdapters();
  if (!adapters) return std::nullopt;
  for (const NdisAdapter& a : *adapters) {
    list.push_back({a.handle, driver_->friendlyName(a.internalName)});
  }
  return list;
}

}  // namespace hl::wardhook
