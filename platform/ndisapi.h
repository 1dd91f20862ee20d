// The packet filter port: the Windows Packet Filter driver (NDISRD) as its user-mode API presents
// it: adapter list, RAS links, adapter filtering mode, packet queues and the static filter table.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace hl {

inline constexpr size_t kMaxEtherFrame = 1514;
inline constexpr size_t kMaxRasLinks = 256;
inline constexpr size_t kRasLinkBufferLength = 2048;

using MacAddress = std::array<uint8_t, 6>;

// One entry of the TCP/IP-bound adapter list.
struct NdisAdapter {
  uint64_t handle = 0;
  std::string internalName;  // "\DEVICE\{GUID}"
  MacAddress currentAddress{};
};

// One RAS link of an NDISWAN adapter.
struct RasLink {
  MacAddress remoteAddress{};
  MacAddress localAddress{};
  std::vector<uint8_t> protocolBuffer;  // kRasLinkBufferLength bytes
};

// Direction flags of a packet.
inline constexpr uint32_t kPacketOnSend = 1;     // on its way to the network
inline constexpr uint32_t kPacketOnReceive = 2;  // on its way to the stack

// Adapter mode flags: divert the direction's packets to the user-mode queue.
inline constexpr uint32_t kModeSentTunnel = 0x1;
inline constexpr uint32_t kModeRecvTunnel = 0x2;

// One packet moving between the driver and user mode, in the driver's own packed layout
// (INTERMEDIATE_BUFFER), so that the driver reads into and sends from these very bytes.
#pragma pack(push, 1)
struct IntermediateBuffer {
  uint64_t adapter = 0;      // the adapter it was read from, where the driver says
  uint64_t listLink = 0;     // the driver's own, with the field above while it queues the packet
  uint32_t deviceFlags = 0;  // kPacketOnSend or kPacketOnReceive
  uint32_t length = 0;       // bytes of `buffer` in use; the driver's word, unchecked
  uint32_t ndisFlags = 0;
  uint32_t vlanTag = 0;
  uint32_t filterId = 0;  // the static filter that matched
  uint8_t reserved[16] = {};
  std::array<uint8_t, kMaxEtherFrame> buffer{};
};
#pragma pack(pop)
static_assert(sizeof(IntermediateBuffer) == 1566);

enum class FilterDirection : uint8_t { kIn, kOut, kBoth };
enum class FilterAction : uint8_t { kPass, kDrop, kRedirect };

struct IpSubnet {
  IpAddress address;
  IpAddress mask;
  friend bool operator==(const IpSubnet&, const IpSubnet&) = default;
};

// One rule of the driver's static filter table; an absent field matches everything.
struct StaticFilter {
  std::optional<uint64_t> adapter;
  std::optional<IpFamily> family;
  std::optional<uint16_t> etherType;
  std::optional<IpSubnet> source;
  std::optional<IpSubnet> destination;
  std::optional<uint8_t> protocol;  // IPv4 protocol or IPv6 next header
  FilterDirection direction = FilterDirection::kBoth;
  FilterAction action = FilterAction::kPass;
  friend bool operator==(const StaticFilter&, const StaticFilter&) = default;
};

// An open handle on the driver. Every call is thread-safe; only the two waits block.
class NdisDriver {
 public:
  virtual ~NdisDriver() = default;  // closes the handle

  virtual uint32_t version() = 0;
  // GetTcpipBoundAdaptersInfo.
  virtual Result<std::vector<NdisAdapter>> tcpipBoundAdapters() = 0;
  // ConvertWindows2000AdapterName: the friendly name of an internal adapter name.
  virtual std::string friendlyName(const std::string& internalName) = 0;
  virtual bool isNdiswanIp(const std::string& internalName) = 0;
  virtual bool isNdiswanIpv6(const std::string& internalName) = 0;
  // GetRasLinks: at most kMaxRasLinks links of a WAN adapter.
  virtual Result<std::vector<RasLink>> rasLinks(uint64_t adapter) = 0;

  // SetAdapterMode: 0 returns the adapter to normal mode.
  virtual bool setAdapterMode(uint64_t adapter, uint32_t flags) = 0;
  virtual bool flushAdapterPacketQueue(uint64_t adapter) = 0;
  // Blocks until the adapter's user-mode queue holds packets (true) or `stop` is requested.
  virtual bool waitPackets(uint64_t adapter, std::stop_token stop) = 0;
  // ReadPackets: moves up to `into.size()` queued packets into the caller's buffers without
  // blocking; returns how many it filled, from the first on.
  virtual size_t readPackets(uint64_t adapter, std::span<IntermediateBuffer* const> into) = 0;
  // Sends packets on to the network of `adapter`, from the caller's buffers.
  virtual void sendPacketsToAdapter(uint64_t adapter,
                                    std::span<const IntermediateBuffer* const> packets) = 0;
  // Indicates packets up to the TCP/IP stack of `adapter`, from the caller's buffers.
  virtual void sendPacketsToMstcp(uint64_t adapter,
                                  std::span<const IntermediateBuffer* const> packets) = 0;

  // Loads the whole table, replacing the previous one; rules apply in order, first match wins.
  virtual bool setPacketFilterTable(std::span<const StaticFilter> rules) = 0;
  // Blocks until the adapter list changed since this handle last looked (true) or `stop` is
  // requested.
  virtual bool waitAdapterListChange(std::stop_token stop) = 0;
};

class NdisApi {
 public:
  virtual ~NdisApi() = default;
  // Opens the driver; fails with the system error when the driver is not loaded.
  virtual Result<std::unique_ptr<NdisDriver>> openDriver() = 0;
};

}  // namespace hl
