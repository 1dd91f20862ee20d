/*
 * Turns subnet texts and two switches, VPN active and kill switch, into the ordered list of static
 * rules for the driver. kill_switch_rules builds the list through small helpers that each append a
 * group. The order carries the meaning: narrow pass rules come before the TCP and UDP redirects,
 * and those before the broad drops. kill_switch_lets_out answers for a single address from the
 * same subnet tables, so editing a table changes both the rules and that answer.
 */
#include "app/wardhook/filter_rules.h"

#include <algorithm>
#include <array>
#include <span>

#include "app/wardhook/packet/packet.h"
#include "base/parse_int.h"

namespace hl::wardhook {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kIcmpv6 = 58;
constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherIpv6 = 0x86DD;

// Every entry in these tables must be a valid prefix, because parsed() dereferences the result of
// parse_subnet unchecked.
constexpr std::array<std::string_view, 4> kLocalV4 = {"10.0.0.0/8", "169.254.0.0/16",
                                                      "172.16.0.0/12", "192.168.0.0/16"};
// fc00::/7 covers first bytes 0xfc and 0xfd; fe80::/10 covers fe80 to febf.
constexpr std::array<std::string_view, 2> kLocalV6 = {"fc00::/7", "fe80::/10"};
// Link-local multicast never leaves the link: DHCPv6 (ff02::1:2), router and neighbour
// solicitations, mDNS and LLMNR. Let out with the kill switch on, like the local networks.
constexpr std::array<std::string_view, 2> kLinkLocalMulticast = {"224.0.0.0/24", "ff02::/16"};

IpAddress mask_of(IpFamily family, int bits) {
  std::array<uint8_t, 16> bytes{};
  for (int i = 0; i < bits; ++i) bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return family == IpFamily::kV4 ? IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]})
                                 : IpAddress::v6(bytes);
}

// Only tells the families apart by the colon that every IPv6 text has; it does not validate the
// text.
IpFamily family_of(std::string_view text) {
  return text.find(':') == std::string_view::npos ? IpFamily::kV4 : IpFamily::kV6;
}

StaticFilter rule(uint64_t adapter, FilterDirection direction, FilterAction action) {
  StaticFilter r;
  r.adapter = adapter;
  r.direction = direction;
  r.action = action;
  return r;
}

StaticFilter protocol_rule(uint64_t adapter, IpFamily family, uint8_t protocol,
                           FilterDirection direction, FilterAction action) {
  StaticFilter r = rule(adapter, direction, action);
  r.family = family;
  r.protocol = protocol;
  return r;
}

// Pass rules for the subnets: by destination for outgoing, by source for incoming traffic.
void add_subnets(std::vector<StaticFilter>& rules, uint64_t adapter, FilterDirection direction,
                 std::initializer_list<std::span<const std::string_view>> lists) {
  for (auto list : lists) {
    for (std::string_view text : list) {
      StaticFilter r = rule(adapter, direction, FilterAction::kPass);
      r.family = family_of(text);
      (direction == FilterDirection::kOut ? r.destination : r.source) = parse_subnet(text);
      rules.push_back(r);
    }
  }
}

void add_local_networks(std::vector<StaticFilter>& rules, uint64_t adapter,
                        FilterDirection direction) {
  add_subnets(rules, adapter, direction, {kLocalV4, kLocalV6});
}

// Subnets of one family, parsed once.
std::vector<IpSubnet> parsed(std::initializer_list<std::span<const std::string_view>> lists) {
  std::vector<IpSubnet> out;
  for (auto list : lists) {
    for (std::string_view text : list) out.push_back(*parse_subnet(text));
  }
  return out;
}

bool in_subnet(const IpSubnet& subnet, std::span<const uint8_t> address) {
  if (subnet.address.size() != address.size()) return false;
  for (size_t i = 0; i < address.size(); ++i) {
    if ((address[i] & subnet.mask.bytes()[i]) !=
        (subnet.address.bytes()[i] & subnet.mask.bytes()[i])) {
      return false;
    }
  }
  return true;
}

void add_tcp_udp(std::vector<StaticFilter>& rules, uint64_t adapter, FilterDirection direction) {
  for (IpFamily family : {IpFamily::kV4, IpFamily::kV6}) {
    for (uint8_t protocol : {kTcp, kUdp}) {
      rules.push_back(protocol_rule(adapter, family, protocol, direction, FilterAction::kRedirect));
    }
  }
}

}  // namespace

std::optional<IpSubnet> parse_subnet(std::string_view text) {
  const size_t slash = text.find('/');
  const IpFamily family = family_of(text);
  const int max_bits = family == IpFamily::kV4 ? 32 : 128;
  // Without a slash the position is npos, so substr takes the whole text and the length stays at
  // the full 32 or 128 bits.
  auto address = IpAddress::parse(text.substr(0, slash), false);
  if (!address) return std::nullopt;
  int bits = max_bits;
  if (slash != std::string_view::npos) {
    auto parsed = parseUnsigned(text.substr(slash + 1), 8);
    // Keeps mask_of within its range: "/33" is refused for IPv4 but accepted for IPv6.
    if (!parsed || *parsed > static_cast<uint64_t>(max_bits)) return std::nullopt;
    bits = static_cast<int>(*parsed);
  }
  return IpSubnet{*address, mask_of(family, bits)};
}

bool kill_switch_lets_out(std::span<const uint8_t> destination) {
  // Parsed on the first call, under the language's thread-safe static initialisation, and only
  // read afterwards.
  static const std::vector<IpSubnet> subnets = parsed({kLocalV4, kLocalV6, kLinkLocalMulticast});
  return std::any_of(subnets.begin(), subnets.end(),
                     [&](const IpSubnet& s) { return in_subnet(s, destination); });
}

// With both switches off the list is empty.
std::vector<StaticFilter> kill_switch_rules(bool vpn_active, bool kill_switch,
                                            uint64_t default_adapter, uint64_t non_vpn_adapter) {
  std::vector<StaticFilter> rules;
  // No local passes precede these, so TCP and UDP to local networks are redirected on this adapter
  // too.
  if (vpn_active) add_tcp_udp(rules, default_adapter, FilterDirection::kOut);
  if (kill_switch) {
    // Must come before the redirects and drops below, which would otherwise also match local
    // traffic.
    add_local_networks(rules, non_vpn_adapter, FilterDirection::kOut);
    add_subnets(rules, non_vpn_adapter, FilterDirection::kOut, {kLinkLocalMulticast});
    add_tcp_udp(rules, non_vpn_adapter, FilterDirection::kOut);
    for (IpFamily family : {IpFamily::kV4, IpFamily::kV6}) {
      for (uint8_t protocol : {kIcmp, kIcmpv6}) {
        rules.push_back(protocol_rule(non_vpn_adapter, family, protocol, FilterDirection::kOut,
                                      FilterAction::kPass));
      }
    }
    // Catches the IPv4 and IPv6 traffic that no earlier rule took, by EtherType alone. Other
    // EtherTypes, such as ARP, do not match these drops.
    for (uint16_t ether_type : {kEtherIpv4, kEtherIpv6}) {
      StaticFilter r = rule(non_vpn_adapter, FilterDirection::kOut, FilterAction::kDrop);
      r.etherType = ether_type;
      rules.push_back(r);
    }
    // The table cannot see behind tags: tagged frames get their verdict from the packet filter,
    // which judges the frame behind the tags as it would an untagged one.
    for (uint16_t ether_type : ether::tag_types) {
      StaticFilter r = rule(non_vpn_adapter, FilterDirection::kOut, FilterAction::kRedirect);
      r.etherType = ether_type;
      rules.push_back(r);
    }
  }
  if (vpn_active) {
    // Incoming rules match the source address, so the multicast table, which lists destinations,
    // has no place here. They depend on the VPN alone: the kill switch adds only outgoing rules.
    add_local_networks(rules, non_vpn_adapter, FilterDirection::kIn);
    add_tcp_udp(rules, non_vpn_adapter, FilterDirection::kIn);
  }
  return rules;
}

}  // namespace hl::wardhook
