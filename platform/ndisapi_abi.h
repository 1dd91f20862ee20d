// ndisapi.dll's exports and packed records as the kit declares them, bound by name at run time:
// only what the backend calls. Every record is packed (alignment 1, no padding), so these
// declarations are too. On x64 every Windows calling convention is the one convention, so plain
// function types call the exports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ndisapi.h"

namespace ndisapi {

using Handle = void*;
using Bool = int32_t;

inline constexpr size_t kAdapterNameSize = 256;
inline constexpr size_t kAdapterListSize = 32;

inline constexpr uint32_t kFilterPass = 1;
inline constexpr uint32_t kFilterDrop = 2;
inline constexpr uint32_t kFilterRedirect = 3;
inline constexpr uint32_t kDataLinkLayerValid = 1;
inline constexpr uint32_t kNetworkLayerValid = 2;
inline constexpr uint32_t kEth8023 = 1;
inline constexpr uint32_t kEthProtocol = 4;
inline constexpr uint32_t kIpv4 = 1;
inline constexpr uint32_t kIpv6 = 2;
inline constexpr uint32_t kIpSource = 1;
inline constexpr uint32_t kIpDestination = 2;
inline constexpr uint32_t kIpProtocol = 4;
inline constexpr uint32_t kIpSubnet = 1;

#pragma pack(push, 1)

struct TcpAdapterList {
  uint32_t count;
  char names[kAdapterListSize][kAdapterNameSize];
  uint64_t handles[kAdapterListSize];
  uint32_t media[kAdapterListSize];
  uint8_t macs[kAdapterListSize][6];
  uint16_t mtus[kAdapterListSize];
};
static_assert(sizeof(TcpAdapterList) == 8836);

// ETH_M_REQUEST: this header, then `packetsNumber` pointers to the packets.
struct PacketsRequestHeader {
  uint64_t adapter;
  uint32_t packetsNumber;
  uint32_t packetsSuccess;  // written back by reads only
};
static_assert(sizeof(PacketsRequestHeader) == 16);

struct AdapterMode {
  uint64_t adapter;
  uint32_t flags;
};
static_assert(sizeof(AdapterMode) == 12);

struct RasLinkInfo {
  uint32_t linkSpeed;
  uint32_t maximumTotalSize;
  uint8_t remoteAddress[6];
  uint8_t localAddress[6];
  uint32_t protocolBufferLength;
  uint8_t protocolBuffer[hl::kRasLinkBufferLength];
};
static_assert(sizeof(RasLinkInfo) == 2072);

struct RasLinks {
  uint32_t count;
  RasLinkInfo links[hl::kMaxRasLinks];
};
static_assert(sizeof(RasLinks) == 530436);

struct Eth8023Filter {
  uint32_t validFields;
  uint8_t source[6];
  uint8_t destination[6];
  uint16_t protocol;
  uint16_t padding;
};

struct DataLinkLayerFilter {
  uint32_t selector;
  Eth8023Filter eth;
};
static_assert(sizeof(DataLinkLayerFilter) == 24);

// IP_ADDRESS_V4 and _V6: a subnet (address, mask) or a range (first, last), bytes in network order.
template <size_t N>
struct IpAddressMatch {
  uint32_t type;
  uint8_t first[N];
  uint8_t second[N];
};

template <size_t N>
struct IpFilter {
  uint32_t validFields;
  IpAddressMatch<N> source;
  IpAddressMatch<N> destination;
  uint8_t protocol;
  uint8_t padding[3];
};
static_assert(sizeof(IpFilter<4>) == 32 && sizeof(IpFilter<16>) == 80);

struct NetworkLayerFilter {
  uint32_t selector;
  union {
    IpFilter<4> ipv4;
    IpFilter<16> ipv6;
  };
};
static_assert(sizeof(NetworkLayerFilter) == 84);

// TRANSPORT_LAYER_FILTER: no rule of this system matches ports, so it stays zero.
struct TransportLayerFilter {
  uint32_t selector;
  uint8_t filter[16];
};
static_assert(sizeof(TransportLayerFilter) == 20);

struct StaticFilter {
  uint64_t adapter;  // 0: every adapter
  uint32_t directionFlags;
  uint32_t action;
  uint32_t validFields;
  uint32_t lastReset;
  uint64_t packetsIn;
  uint64_t bytesIn;
  uint64_t packetsOut;
  uint64_t bytesOut;
  DataLinkLayerFilter dataLink;
  NetworkLayerFilter network;
  TransportLayerFilter transport;
};
static_assert(sizeof(StaticFilter) == 184);

// STATIC_FILTER_TABLE: this header, then `size` filters.
struct StaticFilterTableHeader {
  uint32_t size;
  uint32_t padding;
};
static_assert(sizeof(StaticFilterTableHeader) == 8);

#pragma pack(pop)

static_assert(offsetof(hl::IntermediateBuffer, deviceFlags) == 16 &&
              offsetof(hl::IntermediateBuffer, length) == 20 &&
              offsetof(hl::IntermediateBuffer, filterId) == 32 &&
              offsetof(hl::IntermediateBuffer, buffer) == 52);

// The driver's name as OpenFilterDriver takes it: a TCHAR string, wide in the kit's current
// build and narrow in its older ones (see the backend).
using OpenFilterDriverFn = Handle (*)(const void* driverName);
using CloseFilterDriverFn = void (*)(Handle driver);
using IsDriverLoadedFn = Bool (*)(Handle driver);
using GetDriverVersionFn = uint32_t (*)(Handle driver);
using GetTcpipBoundAdaptersInfoFn = Bool (*)(Handle driver, TcpAdapterList* list);
using ConvertWindows2000AdapterNameFn = Bool (*)(const char* internalName, char* friendlyName,
                                                 uint32_t friendlyNameSize);
using IsNdiswanFn = Bool (*)(const char* internalName);
using GetRasLinksFn = Bool (*)(Handle driver, Handle adapter, RasLinks* links);
using SetAdapterModeFn = Bool (*)(Handle driver, AdapterMode* mode);
using FlushAdapterPacketQueueFn = Bool (*)(Handle driver, Handle adapter);
using GetAdapterPacketQueueSizeFn = Bool (*)(Handle driver, Handle adapter, uint32_t* size);
using SetPacketEventFn = Bool (*)(Handle driver, Handle adapter, Handle event);
using SetAdapterListChangeEventFn = Bool (*)(Handle driver, Handle event);
// Reads fill `packetsSuccess`; sends take the header and pointers only.
using PacketsFn = Bool (*)(Handle driver, void* request);
using SetPacketFilterTableFn = Bool (*)(Handle driver, void* table);

}  // namespace ndisapi
