/*
 * Simulates a packet filter driver on top of the simulated network: a frame put in by injectFrame
 * is matched against the loaded filter table and either recorded at its end or queued for a
 * user-mode reader. The reader works through a handle from openDriver, in the order waitPackets,
 * readPackets, send, and then waitPackets again. Coming back to wait is what marks the batch as
 * finished, and awaitUserModeIdle relies on it. The simulator and its handles share one mutex and
 * one condition variable, and methods ending in Locked expect that mutex to be held. Handles refer
 * back to the simulator, so it must outlive them.
 */
#include "platform/sim/sim_ndisapi.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/utf.h"

namespace hl {
namespace {

// Network adapters get this base with their index shifted left by 12, so index 3 becomes
// 0xFFFFA00000003000. The first WAN adapter is 0xFFFFA000F0001000. The two ranges stay apart as
// long as network indexes are below 0xF0000.
constexpr uint64_t kHandleBase = 0xFFFFA00000000000;
constexpr uint64_t kWanHandleBase = 0xFFFFA000F0000000;
// The IPv4 address takes the four bytes from 584 to 587, so the IPv6 part starts right behind it
// at 588.
constexpr size_t kRasIpv4Offset = 584;
constexpr size_t kRasIpv6Offset = 588;

// The IP header fields a static filter matches on.
struct FrameView {
  uint16_t etherType = 0;
  // Set when a complete IPv4 or IPv6 header was read. While it is empty, the addresses and the
  // protocol below mean nothing.
  std::optional<IpFamily> family;
  IpAddress source, destination;
  uint8_t protocol = 0;
};

// Offsets count from the frame start, with 14 bytes of Ethernet header first. The IPv4 protocol is
// thus at 14 + 9 = 23 and the source at 14 + 12 = 26. A frame too short for the fixed IP header
// (34 or 54 bytes in total) keeps its ether type but gets no family, so IP rules cannot match it.
FrameView viewOf(const std::vector<uint8_t>& f) {
  FrameView view;
  if (f.size() < 14) return view;
  view.etherType = static_cast<uint16_t>(f[12] << 8 | f[13]);
  if (view.etherType == 0x0800 && f.size() >= 34) {
    view.family = IpFamily::kV4;
    view.protocol = f[23];
    view.source = IpAddress::v4({f[26], f[27], f[28], f[29]});
    view.destination = IpAddress::v4({f[30], f[31], f[32], f[33]});
  } else if (view.etherType == 0x86DD && f.size() >= 54) {
    view.family = IpFamily::kV6;
    // This is the next-header byte of the fixed IPv6 header. Extension headers are not walked, so
    // a frame that has one shows the extension's number here.
    view.protocol = f[20];
    std::array<uint8_t, 16> src, dst;
    std::memcpy(src.data(), &f[22], 16);
    std::memcpy(dst.data(), &f[38], 16);
    view.source = IpAddress::v6(src);
    view.destination = IpAddress::v6(dst);
  }
  return view;
}

bool inSubnet(const IpSubnet& subnet, const IpAddress& address) {
  if (subnet.address.family() != address.family()) return false;
  for (size_t i = 0; i < address.size(); ++i) {
    if ((address.bytes()[i] & subnet.mask.bytes()[i]) !=
        (subnet.address.bytes()[i] & subnet.mask.bytes()[i])) {
      return false;
    }
  }
  return true;
}

// A condition that is not set matches anything, so a rule without conditions matches every frame
// in its direction.
bool matches(const StaticFilter& rule, uint64_t adapter, bool outgoing, const FrameView& view) {
  if (rule.adapter && *rule.adapter != adapter) return false;
  if (rule.direction == FilterDirection::kIn && outgoing) return false;
  if (rule.direction == FilterDirection::kOut && !outgoing) return false;
  if (rule.etherType && *rule.etherType != view.etherType) return false;
  const bool needsIp = rule.family || rule.source || rule.destination || rule.protocol;
  // Must come before the family comparison, which dereferences view.family. It also keeps ARP and
  // cut-off IP frames away from rules that name a family, address or protocol.
  if (needsIp && !view.family) return false;
  if (rule.family && *rule.family != *view.family) return false;
  if (rule.source && !inSubnet(*rule.source, view.source)) return false;
  if (rule.destination && !inSubnet(*rule.destination, view.destination)) return false;
  if (rule.protocol && *rule.protocol != view.protocol) return false;
  return true;
}

std::string macText(const MacAddress& mac) {
  std::string out;
  // Keeps the text from position 14 on, which is the two digits of one byte when pointerText gives
  // 16 digits.
  for (uint8_t b : mac) out += pointerText(b).substr(14);
  return out;
}

}  // namespace

// Unset conditions are left out, while direction and action are always written. An IPv4 rule for
// protocol 17 with direction value 1 and action value 2 reads "ipv4 proto 17 out redirect".
std::string staticFilterText(const StaticFilter& rule) {
  std::string out;
  if (rule.adapter) out += "adapter " + pointerText(*rule.adapter) + " ";
  if (rule.family) out += *rule.family == IpFamily::kV4 ? "ipv4 " : "ipv6 ";
  if (rule.etherType) out += "ether " + pointerText(*rule.etherType).substr(12) + " ";
  if (rule.source) out += "src " + rule.source->address.text() + "/" + rule.source->mask.text() + " ";
  if (rule.destination) {
    out += "dst " + rule.destination->address.text() + "/" + rule.destination->mask.text() + " ";
  }
  if (rule.protocol) out += "proto " + std::to_string(*rule.protocol) + " ";
  // Both tables are indexed by the enum's numeric value, so their order must follow the
  // enumerators of FilterDirection and FilterAction.
  static const char* const kDirections[] = {"in", "out", "both"};
  static const char* const kActions[] = {"pass", "drop", "redirect"};
  return out + kDirections[static_cast<int>(rule.direction)] + " " +
         kActions[static_cast<int>(rule.action)];
}

// One open handle on the simulated driver.
class SimNdis::Handle final : public NdisDriver {
 public:
  // Does not count itself: openDriver raises openHandles_ under the lock it already holds, and the
  // destructor takes it back.
  Handle(SimNdis& ndis, uint64_t generation) : ndis_(ndis), seen_(generation) {}
  ~Handle() override {
    std::lock_guard lock(ndis_.mutex_);
    --ndis_.openHandles_;
  }

  uint32_t version() override {
    std::lock_guard lock(ndis_.mutex_);
    return ndis_.version_;
  }

  Result<std::vector<NdisAdapter>> tcpipBoundAdapters() override {
    if (auto code = ndis_.faults_.onCall("GetTcpipBoundAdaptersInfo")) return Error::system(*code);
    std::lock_guard lock(ndis_.mutex_);
    return ndis_.adaptersLocked();
  }

  // Reads the network and no driver state, so it does not take the driver's mutex. An unknown name
  // gives an empty string.
  std::string friendlyName(const std::string& internalName) override {
    if (internalName == "\\DEVICE\\NDISWANIP") return "WAN Miniport (IP)";
    if (internalName == "\\DEVICE\\NDISWANIPV6") return "WAN Miniport (IPv6)";
    for (const SimAdapter& a : ndis_.network_.adapters()) {
      if ("\\DEVICE\\" + a.name == internalName) return utf16UnitsToUtf8(a.alias);
    }
    return {};
  }

  bool isNdiswanIp(const std::string& name) override { return name == "\\DEVICE\\NDISWANIP"; }
  bool isNdiswanIpv6(const std::string& name) override { return name == "\\DEVICE\\NDISWANIPV6"; }

  // A WAN adapter without links gives an empty list, while a handle that belongs to no WAN adapter
  // is an error.
  Result<std::vector<RasLink>> rasLinks(uint64_t adapter) override {
    if (auto code = ndis_.faults_.onCall("GetRasLinks")) return Error::system(*code);
    std::lock_guard lock(ndis_.mutex_);
    for (const Wan& wan : ndis_.wans_) {
      if (wan.handle == adapter) return wan.links;
    }
    return Error::system(win::kInvalidParameter);
  }

  bool setAdapterMode(uint64_t adapter, uint32_t flags) override {
    if (ndis_.faults_.onCall("SetAdapterMode")) return false;
    std::lock_guard lock(ndis_.mutex_);
    // Checked before the map is indexed, because indexing would create a queue for an unknown
    // handle.
    if (!ndis_.knownLocked(adapter)) return false;
    Queue& queue = ndis_.queues_[adapter];
    queue.mode = flags;
    // With the mode off, the reader may never come back for more, so its open batch must not keep
    // awaitUserModeIdle blocked. Packets still queued stay there until they are read or flushed.
    if (flags == 0) queue.busy = false;
    ndis_.changed_.notify_all();
    return true;
  }

  bool flushAdapterPacketQueue(uint64_t adapter) override {
    std::lock_guard lock(ndis_.mutex_);
    Queue& queue = ndis_.queues_[adapter];
    // Flushed frames are recorded as dropped, so that they still show up in takeFrameEvents.
    for (const IntermediateBuffer& p : queue.packets) {
      ndis_.recordLocked(adapter, SimFrameEnd::kDropped, p.buffer.data(), p.length);
    }
    queue.packets.clear();
    queue.busy = false;
    ndis_.changed_.notify_all();
    return true;
  }

  // Clears busy first, since a reader that waits again is done with its last batch. The result is
  // whether packets are queued, so a stop request gives false when the queue is empty and true
  // when something is still there.
  bool waitPackets(uint64_t adapter, std::stop_token stop) override {
    std::unique_lock lock(ndis_.mutex_);
    ndis_.queues_[adapter].busy = false;
    ndis_.changed_.notify_all();
    return ndis_.changed_.wait(lock, stop, [&] { return !ndis_.queues_[adapter].packets.empty(); });
  }

  size_t readPackets(uint64_t adapter, std::span<IntermediateBuffer* const> into) override {
    std::lock_guard lock(ndis_.mutex_);
    Queue& queue = ndis_.queues_[adapter];
    size_t filled = 0;
    while (!queue.packets.empty() && filled < into.size()) {
      *into[filled++] = queue.packets.front();
      queue.packets.pop_front();
    }
    // Set under the same lock that removed the packets, so awaitUserModeIdle cannot see an empty
    // queue before the batch counts as busy.
    queue.busy = filled != 0;
    return filled;
  }

  void sendPacketsToAdapter(uint64_t adapter,
                            std::span<const IntermediateBuffer* const> p) override {
    send(adapter, SimFrameEnd::kNetwork, p);
  }

  void sendPacketsToMstcp(uint64_t adapter, std::span<const IntermediateBuffer* const> p) override {
    send(adapter, SimFrameEnd::kStack, p);
  }

  // Replaces the whole table. An empty span still leaves a loaded table, which filterTable reports
  // differently from one that was never set.
  bool setPacketFilterTable(std::span<const StaticFilter> rules) override {
    if (ndis_.faults_.onCall("SetPacketFilterTable")) return false;
    std::lock_guard lock(ndis_.mutex_);
    ndis_.table_.emplace(rules.begin(), rules.end());
    return true;
  }

  // Waits in the network without holding the driver's mutex, so other calls go on meanwhile. The
  // generation is read again afterwards, so several changes in a row are reported once; the caller
  // should list the adapters after this returns.
  bool waitAdapterListChange(std::stop_token stop) override {
    const bool changed = ndis_.network_.waitAdapterChange(seen_, stop);
    seen_ = ndis_.network_.adapterGeneration();
    return changed;
  }

 private:
  // Frames sent by user mode are recorded at their end directly and do not pass the filter table
  // again. Sending before the next waitPackets makes sure the events exist once awaitUserModeIdle
  // returns.
  void send(uint64_t adapter, SimFrameEnd end, std::span<const IntermediateBuffer* const> packets) {
    std::lock_guard lock(ndis_.mutex_);
    for (const IntermediateBuffer* p : packets) {
      ndis_.recordLocked(adapter, end, p->buffer.data(), p->length);
    }
  }

  SimNdis& ndis_;
  uint64_t seen_;  // adapter generation this handle has looked at; used by one thread
};

SimNdis::SimNdis(SimNetwork& network) : network_(network) {}

void SimNdis::setDriverLoaded(bool loaded) {
  std::lock_guard lock(mutex_);
  loaded_ = loaded;
}

void SimNdis::setVersion(uint32_t version) {
  std::lock_guard lock(mutex_);
  version_ = version;
}

// Must use the same formula as adaptersLocked, or handles given out here would not be recognised
// by setAdapterMode. An unknown LUID gives 0.
uint64_t SimNdis::handleOf(uint64_t luid) const {
  auto adapter = network_.adapter(luid);
  return adapter ? kHandleBase | (uint64_t{adapter->index} << 12) : 0;
}

uint64_t SimNdis::addWanAdapter(bool ipv6) {
  std::lock_guard lock(mutex_);
  const uint64_t handle = kWanHandleBase | ((wans_.size() + 1) << 12);
  wans_.push_back({handle, ipv6, {}});
  return handle;
}

// Links go to the WAN adapters that exist now, so addWanAdapter has to be called first; without a
// matching one nothing is stored.
void SimNdis::addRasLink(const IpAddress& address, const MacAddress& local,
                         const MacAddress& remote) {
  RasLink link{remote, local, std::vector<uint8_t>(kRasLinkBufferLength)};
  if (address.isV4()) {
    std::memcpy(&link.protocolBuffer[kRasIpv4Offset], address.bytes(), 4);
  } else {
    // Stores the last 8 of the 16 address bytes, the interface identifier; the prefix is not kept.
    std::memcpy(&link.protocolBuffer[kRasIpv6Offset], address.bytes() + 8, 8);
  }
  std::lock_guard lock(mutex_);
  for (Wan& wan : wans_) {
    if (wan.ipv6 == address.isV6()) wan.links.push_back(link);
  }
}

// Example: with just kModeSentTunnel set, an unmatched outgoing frame is queued for user mode,
// while an unmatched incoming one goes to the stack. A pass rule sends the frame on even when the
// adapter is diverted, and a redirect rule acts like pass when it is not.
void SimNdis::injectFrame(uint64_t adapter, bool outgoing, std::vector<uint8_t> frame) {
  std::lock_guard lock(mutex_);
  const SimFrameEnd passEnd = outgoing ? SimFrameEnd::kNetwork : SimFrameEnd::kStack;
  Queue& queue = queues_[adapter];
  const bool tunnelled = (queue.mode & (outgoing ? kModeSentTunnel : kModeRecvTunnel)) != 0;
  const auto action = matchLocked(adapter, outgoing, frame);
  // A redirect or an unmatched frame reaches user mode only while the adapter is diverted.
  const bool toUser = tunnelled && (!action || *action == FilterAction::kRedirect);
  if (toUser && frame.size() <= kMaxEtherFrame) {
    IntermediateBuffer packet;
    packet.adapter = adapter;
    packet.deviceFlags = outgoing ? kPacketOnSend : kPacketOnReceive;
    packet.length = static_cast<uint32_t>(frame.size());
    std::copy(frame.begin(), frame.end(), packet.buffer.begin());
    queue.packets.push_back(packet);
    changed_.notify_all();
    return;
  }
  // A frame larger than the packet buffer is dropped whatever the rules say. An empty action does
  // not equal kDrop, so unmatched frames pass.
  const bool dropped = action == FilterAction::kDrop || frame.size() > kMaxEtherFrame;
  recordLocked(adapter, dropped ? SimFrameEnd::kDropped : passEnd, frame.data(), frame.size());
}

// Has no timeout: with a packet queued, it returns only after a reader has taken it and come back,
// or after a flush.
void SimNdis::awaitUserModeIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return std::all_of(queues_.begin(), queues_.end(), [](const auto& entry) {
      return entry.second.packets.empty() && !entry.second.busy;
    });
  });
}

std::vector<SimFrameEvent> SimNdis::takeFrameEvents() {
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

std::optional<std::vector<StaticFilter>> SimNdis::filterTable() const {
  std::lock_guard lock(mutex_);
  return table_;
}

// Queue entries outlive their adapter, so a stored mode counts only while the handle is still in
// the list.
uint32_t SimNdis::adapterMode(uint64_t adapter) const {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(adapter);
  return it == queues_.end() || !knownLocked(adapter) ? 0 : it->second.mode;
}

int SimNdis::openHandles() const {
  std::lock_guard lock(mutex_);
  return openHandles_;
}

std::string SimNdis::text() const {
  std::lock_guard lock(mutex_);
  std::string out = std::string("driver ") + (loaded_ ? "loaded" : "not loaded") + "\n";
  for (const NdisAdapter& a : adaptersLocked()) {
    auto it = queues_.find(a.handle);
    out += "adapter " + pointerText(a.handle) + " " + a.internalName + " " +
           macText(a.currentAddress) + " mode " +
           std::to_string(it == queues_.end() ? 0 : it->second.mode) + "\n";
  }
  if (table_) {
    for (const StaticFilter& rule : *table_) out += "rule " + staticFilterText(rule) + "\n";
  }
  return out;
}

Result<std::unique_ptr<NdisDriver>> SimNdis::openDriver() {
  if (auto code = faults_.onCall("OpenDriver")) return Error::system(*code);
  // Read before the handle exists, so any adapter change from here on ends its first
  // waitAdapterListChange.
  const uint64_t generation = network_.adapterGeneration();
  std::lock_guard lock(mutex_);
  if (!loaded_) return Error::system(win::kFileNotFound);
  ++openHandles_;
  return std::unique_ptr<NdisDriver>(std::make_unique<Handle>(*this, generation));
}

// Takes the network's mutex while the driver's is held. Code that holds the network's mutex must
// therefore not call into the driver, or the two could deadlock.
std::vector<NdisAdapter> SimNdis::adaptersLocked() const {
  std::vector<NdisAdapter> list;
  for (const SimAdapter& a : network_.adapters()) {
    if (!a.ndisBound) continue;
    list.push_back({kHandleBase | (uint64_t{a.index} << 12), "\\DEVICE\\" + a.name, a.mac});
  }
  for (const Wan& wan : wans_) {
    list.push_back({wan.handle, wan.ipv6 ? "\\DEVICE\\NDISWANIPV6" : "\\DEVICE\\NDISWANIP", {}});
  }
  return list;
}

bool SimNdis::knownLocked(uint64_t adapter) const {
  for (const NdisAdapter& a : adaptersLocked()) {
    if (a.handle == adapter) return true;
  }
  return false;
}

void SimNdis::recordLocked(uint64_t adapter, SimFrameEnd end, const uint8_t* frame,
                           size_t length) {
  events_.push_back({adapter, end, std::vector<uint8_t>(frame, frame + length)});
}

// The first matching rule decides, so table order matters. No table and no match both give an
// empty result, which injectFrame treats as the default way.
std::optional<FilterAction> SimNdis::matchLocked(uint64_t adapter, bool outgoing,
                                                 const std::vector<uint8_t>& frame) const {
  if (!table_) return std::nullopt;
  const FrameView view = viewOf(frame);
  for (const StaticFilter& rule : *table_) {
    if (matches(rule, adapter, outgoing, view)) return rule.action;
  }
  return std::nullopt;
}

}  // namespace hl
