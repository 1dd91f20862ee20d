#include "platform/windows/ndis_filter_table.h"

#include <cstring>

#include "platform/ndisapi_abi.h"

namespace hl::ndis {
namespace {

uint32_t directionFlags(FilterDirection direction) {
  switch (direction) {
    case FilterDirection::kIn:
      return kPacketOnReceive;
    case FilterDirection::kOut:
      return kPacketOnSend;
    case FilterDirection::kBoth:
      break;
  }
  return kPacketOnSend | kPacketOnReceive;
}

uint32_t action(FilterAction action) {
  switch (action) {
    case FilterAction::kPass:
      return ndisapi::kFilterPass;
    case FilterAction::kDrop:
      return ndisapi::kFilterDrop;
    case FilterAction::kRedirect:
      break;
  }
  return ndisapi::kFilterRedirect;
}

template <size_t N>
bool putSubnet(const std::optional<IpSubnet>& subnet, uint32_t bit, ndisapi::IpFilter<N>& filter,
               ndisapi::IpAddressMatch<N>& match) {
  if (!subnet) return true;
  if (subnet->address.size() != N || subnet->mask.size() != N) return false;
  filter.validFields |= bit;
  match.type = ndisapi::kIpSubnet;
  std::memcpy(match.first, subnet->address.bytes(), N);
  std::memcpy(match.second, subnet->mask.bytes(), N);
  return true;
}

template <size_t N>
bool putIp(const StaticFilter& rule, ndisapi::IpFilter<N>& filter) {
  if (rule.protocol) {
    filter.validFields |= ndisapi::kIpProtocol;
    filter.protocol = *rule.protocol;
  }
  return putSubnet(rule.source, ndisapi::kIpSource, filter, filter.source) &&
         putSubnet(rule.destination, ndisapi::kIpDestination, filter, filter.destination);
}

bool putNetwork(const StaticFilter& rule, ndisapi::StaticFilter& entry) {
  if (!rule.family) return !rule.source && !rule.destination && !rule.protocol;
  entry.validFields |= ndisapi::kNetworkLayerValid;
  if (*rule.family == IpFamily::kV4) {
    entry.network.selector = ndisapi::kIpv4;
    return putIp(rule, entry.network.ipv4);
  }
  entry.network.selector = ndisapi::kIpv6;
  return putIp(rule, entry.network.ipv6);
}

std::optional<ndisapi::StaticFilter> entryOf(const StaticFilter& rule,
                                             std::optional<uint16_t> etherType) {
  ndisapi::StaticFilter entry{};
  entry.adapter = rule.adapter.value_or(0);
  entry.directionFlags = directionFlags(rule.direction);
  entry.action = action(rule.action);
  if (etherType) {
    entry.validFields |= ndisapi::kDataLinkLayerValid;
    entry.dataLink.selector = ndisapi::kEth8023;
    entry.dataLink.eth.validFields = ndisapi::kEthProtocol;
    entry.dataLink.eth.protocol = *etherType;
  }
  if (!putNetwork(rule, entry)) return std::nullopt;
  return entry;
}

uint16_t swapped(uint16_t value) {
  return static_cast<uint16_t>(value << 8 | value >> 8);
}

}  // namespace

std::optional<std::vector<uint8_t>> filterTable(std::span<const StaticFilter> rules) {
  std::vector<ndisapi::StaticFilter> entries;
  for (const StaticFilter& rule : rules) {
    auto entry = entryOf(rule, rule.etherType);
    if (!entry) return std::nullopt;
    entries.push_back(*entry);
    // The byte order of the driver's EtherType field is unverified (the kit's samples store a
    // plain number). Each EtherType rule is loaded a second time with the bytes swapped, so that
    // under either reading the frames it names meet it; the swapped values (0x0008, 0xDD86 for
    // IPv4 and IPv6) name no protocol in the other reading.
    if (rule.etherType && swapped(*rule.etherType) != *rule.etherType) {
      entries.push_back(*entryOf(rule, swapped(*rule.etherType)));
    }
  }
  const ndisapi::StaticFilterTableHeader header{static_cast<uint32_t>(entries.size()), 0};
  std::vector<uint8_t> table(sizeof header + entries.size() * sizeof(ndisapi::StaticFilter));
  std::memcpy(table.data(), &header, sizeof header);
  if (!entries.empty()) {
    std::memcpy(table.data() + sizeof header, entries.data(),
                entries.size() * sizeof(ndisapi::StaticFilter));
  }
  return table;
}

}  // namespace hl::ndis
