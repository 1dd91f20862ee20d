#include "app/wardhook/packet_classifier.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "app/wardhook/filter_rules.h"
#include "platform/iphelper.h"

namespace hl::wardhook {
namespace {

constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kDhcpClientPort = 68;
constexpr uint16_t kDhcpServerPort = 67;
constexpr uint16_t kDhcpv6ClientPort = 546;
constexpr uint16_t kDhcpv6ServerPort = 547;
constexpr uint16_t kHttpPort = 80;
// Local ports of TCP connections to port 80 that stay in the tunnel even for our applications.
constexpr uint16_t kTunnelOnlyFirst = 7231;
constexpr uint16_t kTunnelOnlyLast = 7259;

std::span<uint8_t> frame_of(IntermediateBuffer& buffer) {
  return {buffer.buffer.data(), std::min<size_t>(buffer.length, buffer.buffer.size())};
}

// Callers know the IPv4 header is whole (parse_frame marked it valid).
uint32_t u32_at(std::span<const uint8_t> ip, size_t offset) {
  uint32_t value;
  std::memcpy(&value, ip.data() + offset, 4);
  return value;
}

template <size_t N>
std::array<uint8_t, N> bytes_at(std::span<const uint8_t> ip, size_t offset) {
  std::array<uint8_t, N> out;
  std::copy_n(ip.begin() + static_cast<ptrdiff_t>(offset), N, out.begin());
  return out;
}

bool vpn_active(const packet_view& view) {
  return (*view.interfaces)[0].adapter_handle != (*view.interfaces)[1].adapter_handle;
}

bool whole_ip_header(const packet_info& info) {
  return info.valid && (info.has_ip4() ? info.ip4.size() >= ipv4::min_header_size
                                       : info.ip6.size() >= ipv6::header_size);
}

bool to_local_network(const packet_info& info) {
  if (!whole_ip_header(info)) return false;
  return kill_switch_lets_out(info.has_ip4() ? info.ip4.subspan(ipv4::dst_offset, 4)
                                             : info.ip6.subspan(ipv6::dst_offset, 16));
}

// A DHCP client renewing or asking for its lease. DHCPv4 goes broadcast or to its server; DHCPv6
// mostly to link-local multicast, which the table lets out, but a server may tell its clients to
// send Request, Renew, Release and Decline to its own address (Server Unicast option, RFC 8415).
bool dhcp_client(const packet_info& info) {
  if (info.protocol != proto_udp) return false;
  return info.has_ip4()
             ? info.src_port == kDhcpClientPort && info.dst_port == kDhcpServerPort
             : info.src_port == kDhcpv6ClientPort && info.dst_port == kDhcpv6ServerPort;
}

// Later fragments carry no transport header: their ports are the ones the datagram's first
// fragment carried, from the fragment table (0 and 0 when it was not seen). The last fragment
// ages its entry past the limit, so the next sweep removes it. Without a tracker nothing is
// remembered and later fragments get ports 0.
template <class Key>
void track_fragment(packet_info& info, connection_tracker* tracker,
                    locked_table<Key, fragment_entry>* table, const Key& key) {
  if (info.fragment_offset != 0) {
    info.has_ports = true;
    info.src_port = info.dst_port = 0;
    if (!tracker) return;
    const int64_t now = tracker->now_ns();
    std::lock_guard lock(table->mutex);
    if (auto it = table->entries.find(key); it != table->entries.end()) {
      info.src_port = it->second.src_port;
      info.dst_port = it->second.dst_port;
    }
    // (A first seen at 0 would age out only on a clock that has run for longer than the limit.)
    if (!info.more_fragments) {
      table->entries[key].first_seen =
          now - std::chrono::nanoseconds(connection_tracker::kFragmentAge).count() - 1;
    }
    return;
  }
  if (info.has_ports && tracker) {
    const int64_t now = tracker->now_ns();
    std::lock_guard lock(table->mutex);
    table->entries.insert_or_assign(key, fragment_entry{now, info.src_port, info.dst_port});
  }
}

}  // namespace

packet_info parse_packet(std::span<uint8_t> frame, connection_tracker* tracker) {
  packet_info info = parse_frame(frame);
  if (!info.valid || !info.fragment) return info;
  if (info.protocol != proto_tcp && info.protocol != proto_udp) return info;
  if (info.has_ip4()) {
    const fragment_key key{u32_at(info.ip4, ipv4::src_offset), info.protocol,
                           u32_at(info.ip4, ipv4::dst_offset), info.identification};
    track_fragment(info, tracker, tracker ? &tracker->fragment_table : nullptr, key);
  } else {
    const fragment_key_v6 key{bytes_at<16>(info.ip6, ipv6::src_offset),
                              bytes_at<16>(info.ip6, ipv6::dst_offset), info.identification6};
    track_fragment(info, tracker, tracker ? &tracker->fragment_table_v6 : nullptr, key);
  }
  return info;
}

packet_action packet_classifier::on_non_vpn_if_outgoing(IntermediateBuffer& buffer) noexcept {
  try {
    return kill_switch_verdict(state_.view(), buffer);
  } catch (...) {
    return packet_action::drop;  // no verdict could be reached: keep the uplink shut
  }
}

packet_action packet_classifier::on_default_if_outgoing(IntermediateBuffer& buffer) noexcept {
  try {
    const packet_view view = state_.view();
    if (!vpn_active(view)) {
      try {
        return kill_switch_verdict(view, buffer);
      } catch (...) {
        return packet_action::drop;
      }
    }
    return route_out(view, buffer);
  } catch (...) {
    return packet_action::pass;  // thrown before any rewrite: the packet stays in the tunnel
  }
}

packet_action packet_classifier::on_non_vpn_if_incoming(IntermediateBuffer& buffer) noexcept {
  try {
    const packet_view view = state_.view();
    if (!vpn_active(view)) return packet_action::pass;
    return route_back(view, buffer);
  } catch (...) {
    return packet_action::pass;
  }
}

slot_callbacks packet_classifier::callbacks() {
  return {
      [this](uint64_t, IntermediateBuffer& b) { return on_default_if_outgoing(b); },
      nullptr,
      [this](uint64_t, IntermediateBuffer& b) { return on_non_vpn_if_outgoing(b); },
      [this](uint64_t, IntermediateBuffer& b) { return on_non_vpn_if_incoming(b); },
  };
}

packet_action packet_classifier::kill_switch_verdict(const packet_view& view,
                                                     IntermediateBuffer& buffer) {
  if (!view.kill_switch) return packet_action::pass;
  const packet_info info = parse_packet(frame_of(buffer), view.tracker);
  if (!info.has_ip4() && !info.has_ip6()) return packet_action::pass;
  if (info.protocol == proto_icmp || info.protocol == proto_icmpv6) return packet_action::pass;
  // The table lets out what goes to the local networks before anything reaches this verdict,
  // but it cannot see behind tags: tagged frames are judged on their destination here.
  if (info.vlan_tags != 0 && to_local_network(info)) return packet_action::pass;
  if (!info.has_ports) return packet_action::drop;
  if (dhcp_client(info)) return packet_action::pass;
  if (info.dst_port == kDnsPort && vpn_active(view)) return packet_action::pass;
  return ours(view, info) ? packet_action::pass : packet_action::drop;
}

bool packet_classifier::ours(const packet_view& view, const packet_info& info) {
  if (!whole_ip_header(info)) return false;
  // Used before this thread's next lookup, as the reference allows.
  const owner_ref& owner =
      info.has_ip4() ? owners_.find_owner_v4(info.protocol, bytes_at<4>(info.ip4, ipv4::src_offset),
                                             bytes_at<4>(info.ip4, ipv4::dst_offset), info.src_port,
                                             info.dst_port)
                     : owners_.find_owner_v6(
                           info.protocol, bytes_at<16>(info.ip6, ipv6::src_offset),
                           bytes_at<16>(info.ip6, ipv6::dst_offset), info.src_port, info.dst_port);
  return owner && is_our_app(*owner, *view.our_apps_path);
}

packet_action packet_classifier::route_out(const packet_view& view, IntermediateBuffer& buffer) {
  const packet_info info = parse_packet(frame_of(buffer), view.tracker);
  if (!info.has_ports || !ours(view, info)) return packet_action::pass;
  if (info.protocol == proto_tcp && info.src_port >= kTunnelOnlyFirst &&
      info.src_port <= kTunnelOnlyLast && info.dst_port == kHttpPort) {
    return packet_action::pass;
  }
  const internet_interface& uplink = (*view.interfaces)[kNonVpnSlot];
  if (info.has_ip4()) {
    // Without an IPv4 address on the uplink there is nothing to rewrite to.
    if (uplink.address.family != kAfInet) return packet_action::pass;
    const ipv4_address source = bytes_at<4>(uplink.address.bytes, 0);
    const ipv4_address destination = bytes_at<4>(info.ip4, ipv4::dst_offset);
    if (!route_rewrite_v4(info, uplink.hw_address, uplink.gateway_hw_address, source,
                          destination)) {
      return packet_action::pass;
    }
    if (view.tracker) {
      const route_key_v4 key{u32_at(source, 0), info.src_port, u32_at(destination, 0),
                             info.dst_port};
      const int64_t now = view.tracker->now_ns();
      try {
        std::lock_guard lock(view.tracker->route_table_v4.mutex);
        view.tracker->route_table_v4.entries.insert_or_assign(key, now);
      } catch (...) {
        // The frame is rewritten already and goes out; only its replies stay unrecognised.
      }
    }
    return packet_action::route;
  }
  if (uplink.address6.family != kAfInet6) return packet_action::pass;
  const ipv6_address source = uplink.address6.bytes;
  const ipv6_address destination = bytes_at<16>(info.ip6, ipv6::dst_offset);
  if (!route_rewrite_v6(info, uplink.hw_address, uplink.gateway_hw_address, source,
                        destination)) {
    return packet_action::pass;
  }
  if (view.tracker) {
    const route_key_v6 key{source, info.src_port, destination, info.dst_port};
    const int64_t now = view.tracker->now_ns();
    try {
      std::lock_guard lock(view.tracker->route_table_v6.mutex);
      view.tracker->route_table_v6.entries.insert_or_assign(key, now);
    } catch (...) {
    }
  }
  return packet_action::route;
}

packet_action packet_classifier::route_back(const packet_view& view, IntermediateBuffer& buffer) {
  const packet_info info = parse_packet(frame_of(buffer), view.tracker);
  if (!info.has_ports || !view.tracker || !whole_ip_header(info)) return packet_action::pass;
  const internet_interface& tunnel = (*view.interfaces)[kDefaultSlot];
  if (info.has_ip4()) {
    const route_key_v4 key{u32_at(info.ip4, ipv4::dst_offset), info.dst_port,
                           u32_at(info.ip4, ipv4::src_offset), info.src_port};
    {
      std::lock_guard lock(view.tracker->route_table_v4.mutex);
      if (!view.tracker->route_table_v4.entries.contains(key)) return packet_action::pass;
    }
    if (tunnel.address.family != kAfInet) return packet_action::pass;
    if (!route_rewrite_v4(info, tunnel.gateway_hw_address, tunnel.hw_address,
                          bytes_at<4>(info.ip4, ipv4::src_offset),
                          bytes_at<4>(tunnel.address.bytes, 0))) {
      return packet_action::pass;
    }
    return packet_action::route;
  }
  const route_key_v6 key{bytes_at<16>(info.ip6, ipv6::dst_offset), info.dst_port,
                         bytes_at<16>(info.ip6, ipv6::src_offset), info.src_port};
  {
    std::lock_guard lock(view.tracker->route_table_v6.mutex);
    if (!view.tracker->route_table_v6.entries.contains(key)) return packet_action::pass;
  }
  if (tunnel.address6.family != kAfInet6) return packet_action::pass;
  if (!route_rewrite_v6(info, tunnel.gateway_hw_address, tunnel.hw_address,
                        bytes_at<16>(info.ip6, ipv6::src_offset), tunnel.address6.bytes)) {
    return packet_action::pass;
  }
  return packet_action::route;
}

}  // namespace hl::wardhook
