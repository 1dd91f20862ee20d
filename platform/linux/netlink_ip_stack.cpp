/*
 * Answers calls shaped like Windows's IP Helper from Linux state: requests go out as netlink
 * messages, /proc/sys/net settings or resolvectl runs, and replies come back as rows with Windows
 * families, LUIDs and error codes. Interface metrics exist only in memory and are folded into the
 * priority of the routes created here, so a metric and those routes have to change together. Each
 * change registration reads its own route socket on its own task and may call back into the stack.
 * mutex_ therefore guards just the in-memory tables and is not held across a kernel request; DNS
 * updates take dnsMutex_ first.
 */
#include "platform/linux/netlink_ip_stack.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "base/task.h"
#include "base/utf.h"
#include "platform/linux/errno_error.h"
#include "platform/linux/linux_tun.h"
#include "platform/linux/netlink_socket.h"
#include "platform/linux/unique_fd.h"

extern char** environ;

namespace hl {

// One link as a netlink message describes it. The LUID is computed from type and index, so an
// index reused by a link of another type yields a different LUID.
struct NetlinkLink {
  uint32_t index = 0;
  uint32_t ifType = 0;
  uint64_t luid = 0;
  std::string name;
  uint32_t flags = 0;
  uint32_t mtu = 0;
  std::vector<uint8_t> mac;

  // IFF_UP is the administrative switch and IFF_RUNNING the operational state. Both are needed, so
  // an enabled link without carrier counts as down.
  bool up() const { return (flags & IFF_UP) && (flags & IFF_RUNNING); }
};

namespace {

using netlink::AttributeRule;
using netlink::Reply;

constexpr size_t kFamilies = 2;
// Whatever is not IPv4 lands in slot 1, so the DNS setters reject other families before they index
// with this.
size_t slotOf(uint16_t family) {
  return family == kAfInet ? 0 : 1;
}
// An unknown family turns into AF_UNSPEC, which makes a dump return each family; the callers
// narrow the replies again with wantsFamily.
int linuxFamily(uint16_t family) {
  return family == kAfInet ? AF_INET : family == kAfInet6 ? AF_INET6 : AF_UNSPEC;
}
// Treats what is not AF_INET as IPv6. That holds for its callers, whose families come from
// parseRoute, which lets no others through.
uint16_t windowsFamily(int family) {
  return family == AF_INET ? kAfInet : kAfInet6;
}
bool wantsFamily(uint16_t wanted, uint16_t family) {
  return wanted == kAfUnspec || wanted == family;
}
uint16_t familyOf(const IpAddress& address) {
  return address.isV4() ? kAfInet : kAfInet6;
}
size_t addressLength(int family) {
  return family == AF_INET ? 4 : 16;
}

// Reads 4 or 16 bytes without looking at the attribute's length, so the attribute must have been
// parsed under a rule that carries that length.
IpAddress addressFrom(int family, const nlattr* attribute) {
  const auto* bytes = static_cast<const uint8_t*>(mnl_attr_get_payload(attribute));
  if (family == AF_INET) return IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  std::array<uint8_t, 16> v6{};
  std::memcpy(v6.data(), bytes, v6.size());
  return IpAddress::v6(v6);
}

IpAddress unspecified(int family) {
  return family == AF_INET ? IpAddress() : IpAddress::v6(std::array<uint8_t, 16>{});
}

// The span does not own the bytes. Passing a temporary, as in bytesOf(x.withoutZone()), works
// inside one call expression because the temporary lives until its end; storing the span would
// not.
std::span<const uint8_t> bytesOf(const IpAddress& address) {
  return {address.bytes(), address.size()};
}

// Kernel names never hold '/', but a name that would leave /proc/sys/net/.../conf/ is refused
// before it becomes part of a path.
bool safeName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string confPath(uint16_t family, const std::string& name, const char* key) {
  return std::string("/proc/sys/net/") + (family == kAfInet ? "ipv4" : "ipv6") + "/conf/" + name +
         "/" + key;
}

Result<uint32_t> readSetting(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Error::system(win::kNotFound) : errnoError(path.c_str(), errno);
  // Zero-filled, with one byte held back from the read, so that sscanf finds a terminated string.
  char text[32] = {};
  const ssize_t got = read(fd.get(), text, sizeof text - 1);
  if (got <= 0) return errnoError(path.c_str(), got < 0 ? errno : EIO);
  long value = 0;
  if (std::sscanf(text, "%ld", &value) != 1) return Error::text("unreadable " + path);
  // A negative setting is reported as 0: "-1" reads as 0 and "1500" as 1500.
  return static_cast<uint32_t>(std::max(0L, value));
}

Error writeSetting(const std::string& path, uint32_t value) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Error::system(win::kNotFound) : errnoError(path.c_str(), errno);
  const std::string text = std::to_string(value) + "\n";
  if (write(fd.get(), text.data(), text.size()) < 0) {
    // The kernel checks a value as it is written, and EINVAL is its answer to one it does not
    // accept, so this becomes the caller's invalid parameter.
    return errno == EINVAL ? Error::system(win::kInvalidParameter)
                           : errnoError(path.c_str(), errno);
  }
  return {};
}

// Whether the link has an IPv6 interface: the family is built in and not disabled on it.
bool hasIpv6(const std::string& name) {
  auto disabled = readSetting(confPath(kAfInet6, name, "disable_ipv6"));
  // A setting that cannot be read counts as no IPv6, which covers a kernel without the family,
  // where the file does not exist.
  return disabled && *disabled == 0;
}

std::optional<NetlinkLink> parseLink(const nlmsghdr& message);

}  // namespace

// Links ---------------------------------------------------------------------------------------

namespace {

// Takes both new-link and deleted-link messages, so a caller that cares has to look at nlmsg_type
// itself. A message of another type, without a positive index or with malformed attributes gives
// nothing and is skipped.
std::optional<NetlinkLink> parseLink(const nlmsghdr& message) {
  if (message.nlmsg_type != RTM_NEWLINK && message.nlmsg_type != RTM_DELLINK) return std::nullopt;
  const auto* info = netlink::familyHeader<ifinfomsg>(message);
  if (info == nullptr || info->ifi_index <= 0) return std::nullopt;
  std::array<AttributeRule, IFLA_MAX + 1> rules{};
  rules[IFLA_IFNAME] = {MNL_TYPE_NUL_STRING};
  rules[IFLA_MTU] = {MNL_TYPE_U32};
  rules[IFLA_ADDRESS] = {MNL_TYPE_BINARY};
  std::array<const nlattr*, IFLA_MAX + 1> table{};
  // The libmnl getters below do not check lengths themselves, so no attribute may be read before
  // this has succeeded.
  if (!netlink::parseAttributes(message, sizeof(ifinfomsg), rules, table)) return std::nullopt;
  NetlinkLink link;
  link.index = static_cast<uint32_t>(info->ifi_index);
  link.ifType = ifTypeOfLinkType(info->ifi_type);
  link.luid = luidOfInterface(link.ifType, link.index);
  link.flags = info->ifi_flags;
  if (table[IFLA_IFNAME]) link.name = mnl_attr_get_str(table[IFLA_IFNAME]);
  if (table[IFLA_MTU]) link.mtu = mnl_attr_get_u32(table[IFLA_MTU]);
  if (const nlattr* address = table[IFLA_ADDRESS]) {
    const auto* bytes = static_cast<const uint8_t*>(mnl_attr_get_payload(address));
    // MIB_IF_ROW2 holds at most 32 bytes of physical address.
    link.mac.assign(bytes, bytes + std::min<size_t>(mnl_attr_get_payload_len(address), 32));
  }
  return link;
}

}  // namespace

// Joins the tasks of registrations that were destroyed from inside their own handlers. The list is
// swapped out first and joined without the lock, because a task on its way out may still need
// mutex_ and would otherwise be waited for forever.
NetlinkIpStack::~NetlinkIpStack() {
  std::vector<std::jthread> orphans;
  {
    std::lock_guard lock(mutex_);
    orphans.swap(orphans_);
  }
  for (std::jthread& task : orphans) task.join();
}

Result<std::map<uint32_t, NetlinkLink>> NetlinkIpStack::links() {
  netlink::Request request(RTM_GETLINK, NLM_F_DUMP);
  request.header<ifinfomsg>().ifi_family = AF_UNSPEC;
  auto replies = netlink::transact(request);
  if (!replies) return replies.error();
  std::map<uint32_t, Link> found;
  for (const Reply& reply : *replies) {
    if (auto link = parseLink(netlink::headerOf(reply))) found[link->index] = *link;
  }
  // Entries are added or refreshed but not removed, so the type of a link that has gone stays
  // known and a late message about its index can still be given the LUID it had.
  std::lock_guard lock(mutex_);
  for (const auto& [index, link] : found) ifTypes_[index] = link.ifType;
  return found;
}

// Asks for the link by the index inside the LUID, then compares the whole LUID with that of the
// link found. Callers use this to make sure that the interface still exists before they change
// anything.
Result<NetlinkLink> NetlinkIpStack::linkOf(uint64_t luid) {
  const uint32_t index = indexOfLuid(luid);
  if (index == 0) return Error::system(win::kNotFound);
  netlink::Request request(RTM_GETLINK, 0);
  auto& info = request.header<ifinfomsg>();
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = static_cast<int>(index);
  auto replies = netlink::transact(request);
  if (!replies) return replies.error();
  for (const Reply& reply : *replies) {
    auto link = parseLink(netlink::headerOf(reply));
    if (!link || link->index != index) continue;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the LUID is compared: even when it does not match, this is the type the
      // index has now.
      ifTypes_[index] = link->ifType;
    }
    // The index may have been reused by a link of another type: then the LUID names nothing.
    if (link->luid != luid) break;
    return *link;
  }
  return Error::system(win::kNotFound);
}

// Tries the cheapest source first: the caller's own dump, then the remembered types, then a fresh
// dump if the caller had none, and last a LUID derived from the index alone. It therefore gives a
// value even for a link that can no longer be asked about.
uint64_t NetlinkIpStack::luidOfIndex(uint32_t index, const std::map<uint32_t, Link>* known) {
  if (known != nullptr) {
    if (auto it = known->find(index); it != known->end()) return it->second.luid;
  }
  {
    std::lock_guard lock(mutex_);
    if (auto it = ifTypes_.find(index); it != ifTypes_.end())
      return luidOfInterface(it->second, index);
  }
  // links() takes mutex_ itself, so the scope above has to be closed by now. A caller that passed
  // a map has just made a dump, so it is not repeated.
  if (known == nullptr) {
    if (auto all = links(); all && all->count(index)) return all->at(index).luid;
  }
  return luidOfInterfaceIndex(index);
}

Result<IfRow> NetlinkIpStack::getIfEntry2(uint64_t luid) {
  auto link = linkOf(luid);
  if (!link) {
    // This call reports a missing interface as file not found, where the other calls keep the
    // plain not-found code.
    if (link.error().code() == win::kNotFound) return Error::system(win::kFileNotFound);
    return link.error();
  }
  return IfRow{link->luid, link->index, utf8ToUtf16(link->name),
               link->up() ? OperStatus::kUp : OperStatus::kDown, link->mtu};
}

// IP interface rows ------------------------------------------------------------------------------

NetlinkIpStack::Metric NetlinkIpStack::metricOf(uint64_t luid, uint16_t family) {
  std::lock_guard lock(mutex_);
  // A pair that was never set reads as a default Metric, and the lookup does not create an entry
  // for it.
  auto it = metrics_.find({luid, family});
  return it == metrics_.end() ? Metric{} : it->second;
}

// Undoes the sum made in createIpForwardEntry2. With an interface metric of 25, a priority of
// kPriorityBase + 30 gives a row metric of 5. A priority at or below the base, such as the 0 of a
// route made elsewhere, gives 0 instead of wrapping around.
uint32_t NetlinkIpStack::rowMetric(uint64_t luid, uint16_t family, uint32_t priority) {
  const uint32_t base = kPriorityBase + metricOf(luid, family).value;
  return priority > base ? priority - base : 0;
}

// Builds the row from three places: the link message, the metrics kept in memory and the
// per-interface files of the family. An unsafe name or a missing IPv6 interface is refused before
// a path is built for the row's own settings.
Result<IpInterfaceRow> NetlinkIpStack::rowOf(const Link& link, uint16_t family) {
  if (family != kAfInet && family != kAfInet6) return Error::system(win::kInvalidParameter);
  if (!safeName(link.name)) return Error::system(win::kNotFound);
  if (family == kAfInet6 && !hasIpv6(link.name)) return Error::system(win::kNotFound);
  IpInterfaceRow row;
  row.family = family;
  row.interfaceLuid = link.luid;
  row.interfaceIndex = link.index;
  const Metric metric = metricOf(link.luid, family);
  row.useAutomaticMetric = metric.automatic;
  row.metric = metric.value;
  row.connected = link.up();
  row.managedAddressConfigurationSupported = false;
  row.otherStatefulConfigurationSupported = false;
  auto forwarding = readSetting(confPath(family, link.name, "forwarding"));
  if (!forwarding) return forwarding.error();
  row.forwardingEnabled = *forwarding != 0;
  if (family == kAfInet) {
    // IPv4 on Linux has no duplicate address detection and no router discovery.
    row.nlMtu = link.mtu;
    row.dadTransmits = 0;
    row.routerDiscoveryBehavior = 0;
    return row;
  }
  auto mtu = readSetting(confPath(family, link.name, "mtu"));
  auto dad = readSetting(confPath(family, link.name, "dad_transmits"));
  auto acceptRa = readSetting(confPath(family, link.name, "accept_ra"));
  // The first failed read decides the result, and the three values are dereferenced only after all
  // of them have passed this check.
  for (const Error& error : {mtu.error(), dad.error(), acceptRa.error()}) {
    if (error) return error;
  }
  row.nlMtu = *mtu;
  row.dadTransmits = *dad;
  // accept_ra can also be 2, and any nonzero value is reported as 1.
  row.routerDiscoveryBehavior = *acceptRa != 0 ? 1 : 0;
  return row;
}

Result<IpInterfaceRow> NetlinkIpStack::getIpInterfaceEntry(uint16_t family, uint64_t luid) {
  auto link = linkOf(luid);
  if (!link) return link.error();
  return rowOf(*link, family);
}

// Reads the present row and writes just what differs, stopping at the first failure with the
// earlier writes left in force. The metric comes last, because it is kept here and moves the
// routes with it.
Error NetlinkIpStack::setIpInterfaceEntry(const IpInterfaceRow& row) {
  auto link = linkOf(row.interfaceLuid);
  if (!link) return link.error();
  auto current = rowOf(*link, row.family);
  if (!current) return current.error();
  const uint16_t family = row.family;
  if (row.nlMtu != current->nlMtu) {
    // IPv4 uses the MTU of the link itself, so this changes the device through netlink. IPv6 has
    // an MTU of its own per interface, set through its file.
    if (family == kAfInet) {
      netlink::Request request(RTM_NEWLINK, 0);
      auto& info = request.header<ifinfomsg>();
      info.ifi_family = AF_UNSPEC;
      info.ifi_index = static_cast<int>(link->index);
      request.putU32(IFLA_MTU, row.nlMtu);
      if (auto replies = netlink::transact(request); !replies) return replies.error();
    } else if (Error error = writeSetting(confPath(family, link->name, "mtu"), row.nlMtu)) {
      return error;
    }
  }
  if (row.forwardingEnabled != current->forwardingEnabled) {
    if (Error error = writeSetting(confPath(family, link->name, "forwarding"),
                                   row.forwardingEnabled ? 1 : 0)) {
      return error;
    }
  }
  if (family == kAfInet6) {
    if (row.dadTransmits != current->dadTransmits) {
      if (Error error =
              writeSetting(confPath(family, link->name, "dad_transmits"), row.dadTransmits)) {
        return error;
      }
    }
    // Compared as on or off and not by value, so an accept_ra of 2 is left alone when the row asks
    // for discovery that is already on.
    const bool discovery = row.routerDiscoveryBehavior != 0;
    if (discovery != (current->routerDiscoveryBehavior != 0)) {
      if (Error error =
              writeSetting(confPath(family, link->name, "accept_ra"), discovery ? 1 : 0)) {
        return error;
      }
    }
  }
  // With the automatic metric, the row's own number is ignored and kAutomaticMetric is used in its
  // place.
  const Metric wanted{row.useAutomaticMetric,
                      row.useAutomaticMetric ? kAutomaticMetric : row.metric};
  // The old metric is taken in the same locked step that stores the new one. reprioritise needs it
  // to tell the row's share of a route's priority from the interface's.
  Metric old;
  {
    std::lock_guard lock(mutex_);
    auto& stored = metrics_[{link->luid, family}];
    old = stored;
    stored = wanted;
  }
  // Only the value matters to the routes: switching from automatic to a fixed metric of the same
  // value moves none of them.
  if (old.value != wanted.value) {
    if (Error error = reprioritise(*link, family, old.value, wanted.value)) return error;
  }
  // The metric lives only here, so the kernel raises nothing for it: the registrations hear of
  // the change from us.
  if (auto changed = rowOf(*link, family)) postInterfaceChange(*changed);
  return {};
}

// Addresses ------------------------------------------------------------------------------------

namespace {

struct AddressEntry {
  uint32_t index = 0;
  IpPrefix prefix;
};

std::optional<AddressEntry> parseAddress(const nlmsghdr& message) {
  if (message.nlmsg_type != RTM_NEWADDR && message.nlmsg_type != RTM_DELADDR) return std::nullopt;
  const auto* header = netlink::familyHeader<ifaddrmsg>(message);
  if (header == nullptr || (header->ifa_family != AF_INET && header->ifa_family != AF_INET6)) {
    return std::nullopt;
  }
  const int family = header->ifa_family;
  // More than 32 bits for IPv4 or 128 for IPv6 is no prefix length, so such a message is dropped.
  if (header->ifa_prefixlen > addressLength(family) * 8) return std::nullopt;
  const auto length = static_cast<uint16_t>(addressLength(family));
  std::array<AttributeRule, IFA_MAX + 1> rules{};
  // The exact length in these two rules is what lets addressFrom read the payload without checking
  // it.
  rules[IFA_ADDRESS] = {MNL_TYPE_BINARY, length};
  rules[IFA_LOCAL] = {MNL_TYPE_BINARY, length};
  std::array<const nlattr*, IFA_MAX + 1> table{};
  if (!netlink::parseAttributes(message, sizeof(ifaddrmsg), rules, table)) return std::nullopt;
  // On a point-to-point IPv4 link IFA_ADDRESS is the peer's; IFA_LOCAL is always ours.
  const nlattr* local = table[IFA_LOCAL] ? table[IFA_LOCAL] : table[IFA_ADDRESS];
  if (local == nullptr) return std::nullopt;
  return AddressEntry{header->ifa_index, {addressFrom(family, local), header->ifa_prefixlen}};
}

Result<std::vector<AddressEntry>> addresses(uint16_t family) {
  netlink::Request request(RTM_GETADDR, NLM_F_DUMP);
  request.header<ifaddrmsg>().ifa_family = static_cast<uint8_t>(linuxFamily(family));
  auto replies = netlink::transact(request);
  if (!replies) return replies.error();
  std::vector<AddressEntry> found;
  for (const Reply& reply : *replies) {
    auto entry = parseAddress(netlink::headerOf(reply));
    // For a family number that linuxFamily does not know, the dump covers each family and this
    // test then keeps nothing.
    if (entry && wantsFamily(family, familyOf(entry->prefix.address))) found.push_back(*entry);
  }
  return found;
}

Error changeAddress(uint16_t type, uint32_t index, const IpPrefix& prefix) {
  // NLM_F_EXCL makes the kernel refuse an address the link already has, where a plain create would
  // alter the existing one.
  netlink::Request request(type, type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0);
  auto& header = request.header<ifaddrmsg>();
  header.ifa_family = static_cast<uint8_t>(prefix.address.isV4() ? AF_INET : AF_INET6);
  header.ifa_prefixlen = prefix.bits;
  header.ifa_index = index;
  // The same address in both attributes means an ordinary address without a peer.
  request.put(IFA_LOCAL, bytesOf(prefix.address.withoutZone()));
  request.put(IFA_ADDRESS, bytesOf(prefix.address.withoutZone()));
  auto replies = netlink::transact(request);
  return replies ? Error() : replies.error();
}

bool validPrefix(const IpPrefix& prefix) {
  return prefix.bits <= (prefix.address.isV4() ? 32 : 128);
}

}  // namespace

Result<std::vector<UnicastAddressRow>> NetlinkIpStack::getUnicastIpAddressTable(uint16_t family) {
  auto all = links();
  if (!all) return all.error();
  auto found = addresses(family);
  if (!found) return found.error();
  std::vector<UnicastAddressRow> rows;
  for (const AddressEntry& entry : *found) {
    // The map from the dump above turns each index into a LUID without another request. A link
    // that appeared between the two dumps falls through to luidOfIndex's other sources.
    rows.push_back({luidOfIndex(entry.index, &*all), entry.prefix});
  }
  return rows;
}

Error NetlinkIpStack::createUnicastIpAddressEntry(const UnicastAddressRow& row) {
  if (!validPrefix(row.address)) return Error::system(win::kInvalidParameter);
  auto link = linkOf(row.interfaceLuid);
  if (!link) return link.error();
  const uint16_t family = familyOf(row.address.address);
  if (family == kAfInet6 && !hasIpv6(link->name)) return Error::system(win::kNotFound);
  auto held = addresses(family);
  if (!held) return held.error();
  // The search covers each link and ignores the prefix length, so an address held by another
  // interface also counts as existing. The exclusive flag in changeAddress would catch just the
  // same link's.
  for (const AddressEntry& entry : *held) {
    if (entry.prefix.address == row.address.address.withoutZone()) {
      return Error::system(win::kObjectAlreadyExists);
    }
  }
  return changeAddress(RTM_NEWADDR, link->index, row.address);
}

Error NetlinkIpStack::deleteUnicastIpAddressEntry(const UnicastAddressRow& row) {
  const uint32_t index = indexOfLuid(row.interfaceLuid);
  auto held = addresses(familyOf(row.address.address));
  if (!held) return held.error();
  // The kernel matches the prefix length too; the row's may differ from the one the address has.
  for (const AddressEntry& entry : *held) {
    if (entry.index == index && entry.prefix.address == row.address.address.withoutZone()) {
      return changeAddress(RTM_DELADDR, index, entry.prefix);
    }
  }
  return Error::system(win::kNotFound);
}

// Routes ---------------------------------------------------------------------------------------

namespace {

// A route in the kernel's terms. `priority` is the full kernel metric, with the base and the
// interface metric still in it, and an unspecified `gateway` means the destination is on the link.
struct KernelRoute {
  int family = AF_INET;
  uint8_t protocol = 0;
  uint32_t table = 0;
  uint32_t index = 0;
  IpPrefix destination;
  IpAddress gateway;
  uint32_t priority = 0;
  std::optional<IpAddress> preferredSource;
};

// A unicast route of the main table through one interface; others are not IP Helper's business
// (multipath routes have no single interface and are left out).
std::optional<KernelRoute> parseRoute(const nlmsghdr& message, bool anyTable = false) {
  if (message.nlmsg_type != RTM_NEWROUTE && message.nlmsg_type != RTM_DELROUTE) return std::nullopt;
  const auto* header = netlink::familyHeader<rtmsg>(message);
  if (header == nullptr || (header->rtm_family != AF_INET && header->rtm_family != AF_INET6)) {
    return std::nullopt;
  }
  const int family = header->rtm_family;
  if (header->rtm_type != RTN_UNICAST || header->rtm_dst_len > addressLength(family) * 8) {
    return std::nullopt;
  }
  const auto length = static_cast<uint16_t>(addressLength(family));
  std::array<AttributeRule, RTA_MAX + 1> rules{};
  rules[RTA_DST] = {MNL_TYPE_BINARY, length};
  rules[RTA_GATEWAY] = {MNL_TYPE_BINARY, length};
  rules[RTA_PREFSRC] = {MNL_TYPE_BINARY, length};
  rules[RTA_OIF] = {MNL_TYPE_U32};
  rules[RTA_PRIORITY] = {MNL_TYPE_U32};
  rules[RTA_TABLE] = {MNL_TYPE_U32};
  std::array<const nlattr*, RTA_MAX + 1> table{};
  if (!netlink::parseAttributes(message, sizeof(rtmsg), rules, table)) return std::nullopt;
  KernelRoute route;
  route.family = family;
  route.protocol = header->rtm_protocol;
  // The header field has 8 bits, so a table numbered above 255 can only be named by the attribute,
  // which therefore wins.
  route.table = table[RTA_TABLE] ? mnl_attr_get_u32(table[RTA_TABLE]) : header->rtm_table;
  // Dumps and notifications keep to the main table. getBestRoute2 lifts that limit, because policy
  // rules may let another table answer a lookup.
  if ((!anyTable && route.table != RT_TABLE_MAIN) || table[RTA_OIF] == nullptr) return std::nullopt;
  route.index = mnl_attr_get_u32(table[RTA_OIF]);
  // The kernel sends no destination for a default route, so it becomes the unspecified address
  // with a length of 0.
  route.destination = {table[RTA_DST] ? addressFrom(family, table[RTA_DST]) : unspecified(family),
                       header->rtm_dst_len};
  route.gateway =
      table[RTA_GATEWAY] ? addressFrom(family, table[RTA_GATEWAY]) : unspecified(family);
  route.priority = table[RTA_PRIORITY] ? mnl_attr_get_u32(table[RTA_PRIORITY]) : 0;
  if (table[RTA_PREFSRC]) route.preferredSource = addressFrom(family, table[RTA_PREFSRC]);
  return route;
}

Result<std::vector<KernelRoute>> kernelRoutes(uint16_t family) {
  netlink::Request request(RTM_GETROUTE, NLM_F_DUMP);
  request.header<rtmsg>().rtm_family = static_cast<uint8_t>(linuxFamily(family));
  auto replies = netlink::transact(request);
  if (!replies) return replies.error();
  std::vector<KernelRoute> found;
  for (const Reply& reply : *replies) {
    auto route = parseRoute(netlink::headerOf(reply));
    if (route && wantsFamily(family, windowsFamily(route->family))) found.push_back(*route);
  }
  return found;
}

// Adds (RTM_NEWROUTE) or removes (RTM_DELROUTE) one route of the main table.
Error changeRoute(uint16_t type, const KernelRoute& route) {
  // NLM_F_EXCL makes an add fail when the route is already there instead of altering it, and
  // reprioritise depends on being told so.
  netlink::Request request(type, type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0);
  auto& header = request.header<rtmsg>();
  const bool gateway = !route.gateway.isUnspecified();
  header.rtm_family = static_cast<uint8_t>(route.family);
  header.rtm_dst_len = route.destination.bits;
  header.rtm_table = RT_TABLE_MAIN;
  // On removal an unspecified protocol and the scope RT_SCOPE_NOWHERE act as wildcards, so a route
  // is found whoever made it. An add has to state both.
  header.rtm_protocol = type == RTM_NEWROUTE ? route.protocol : RTPROT_UNSPEC;
  // An IPv4 route without a gateway is on the link; IPv6 routes are all of universe scope.
  header.rtm_scope = type == RTM_DELROUTE                  ? RT_SCOPE_NOWHERE
                     : route.family == AF_INET && !gateway ? RT_SCOPE_LINK
                                                           : RT_SCOPE_UNIVERSE;
  header.rtm_type = RTN_UNICAST;
  if (route.destination.bits > 0) {
    request.put(RTA_DST, bytesOf(route.destination.masked().address));
  }
  if (gateway) request.put(RTA_GATEWAY, bytesOf(route.gateway.withoutZone()));
  request.putU32(RTA_OIF, route.index);
  request.putU32(RTA_PRIORITY, route.priority);
  request.putU32(RTA_TABLE, RT_TABLE_MAIN);
  auto replies = netlink::transact(request);
  return replies ? Error() : replies.error();
}

// Compares link, masked destination and gateway but not the metric, so routes that differ in
// priority alone all match one row. Two unspecified gateways count as equal however they are
// represented.
bool sameRoute(const KernelRoute& route, uint32_t index, const RouteRow& row) {
  const IpAddress gateway = row.nextHop.withoutZone();
  return route.index == index && route.destination.masked() == row.destination.masked() &&
         (route.gateway == gateway || (route.gateway.isUnspecified() && gateway.isUnspecified()));
}

}  // namespace

Result<std::vector<RouteRow>> NetlinkIpStack::getIpForwardTable2(uint16_t family) {
  auto all = links();
  if (!all) return all.error();
  auto routes = kernelRoutes(family);
  if (!routes) return routes.error();
  std::vector<RouteRow> rows;
  for (const KernelRoute& route : *routes) {
    const uint64_t luid = luidOfIndex(route.index, &*all);
    rows.push_back({luid, route.index, route.destination, route.gateway,
                    rowMetric(luid, windowsFamily(route.family), route.priority)});
  }
  return rows;
}

Error NetlinkIpStack::createIpForwardEntry2(const RouteRow& row) {
  // The next hop's family has to match even for a route on the link, which is given as the
  // unspecified address of the destination's family.
  if (!validPrefix(row.destination) || row.destination.address.isV4() != row.nextHop.isV4()) {
    return Error::system(win::kInvalidParameter);
  }
  auto link = linkOf(row.interfaceLuid);
  if (!link) return link.error();
  const uint16_t family = familyOf(row.destination.address);
  if (family == kAfInet6 && !hasIpv6(link->name)) return Error::system(win::kNotFound);
  KernelRoute route;
  route.family = linuxFamily(family);
  route.protocol = RTPROT_STATIC;  // marks the routes whose priority follows the interface metric
  route.index = link->index;
  route.destination = row.destination.masked();
  route.gateway = row.nextHop.withoutZone();
  // The interface metric of this moment becomes part of the stored priority. rowMetric takes the
  // same sum apart when reading, and reprioritise rewrites it when the interface metric changes.
  route.priority = kPriorityBase + row.metric + metricOf(link->luid, family).value;
  return changeRoute(RTM_NEWROUTE, route);
}

Error NetlinkIpStack::deleteIpForwardEntry2(const RouteRow& row) {
  const uint32_t index = indexOfLuid(row.interfaceLuid);
  auto routes = kernelRoutes(familyOf(row.destination.address));
  if (!routes) return routes.error();
  bool found = false;
  // The row's metric is not consulted, so each route to this destination through this gateway and
  // link goes, whatever its priority. A failure ends the loop with the earlier ones already
  // removed.
  for (const KernelRoute& route : *routes) {
    if (!sameRoute(route, index, row)) continue;
    found = true;
    if (Error error = changeRoute(RTM_DELROUTE, route)) return error;
  }
  return found ? Error() : Error::system(win::kNotFound);
}

Error NetlinkIpStack::reprioritise(const Link& link, uint16_t family, uint32_t oldMetric,
                                   uint32_t newMetric) {
  auto routes = kernelRoutes(family);
  if (!routes) return routes.error();
  // The list was read before the first change, so the routes added in this loop are not visited
  // again.
  for (KernelRoute route : *routes) {
    // Static routes are the ones createIpForwardEntry2 makes; those of the kernel or of other
    // protocols keep their priorities.
    if (route.index != link.index || route.protocol != RTPROT_STATIC) continue;
    const KernelRoute old = route;
    const uint32_t oldBase = kPriorityBase + oldMetric;
    // Splits the old priority and puts it together again with the new metric. When the interface
    // metric goes from 25 to 5, a route at kPriorityBase + 35 has a row metric of 10 and moves to
    // kPriorityBase + 15.
    const uint32_t rowMetric = route.priority > oldBase ? route.priority - oldBase : 0;
    route.priority = kPriorityBase + rowMetric + newMetric;
    // Add first, so the destination is never without its route.
    Error added = changeRoute(RTM_NEWROUTE, route);
    // An add refused because the route exists is no failure here: the place at the new priority is
    // taken, and what remains is to remove the old route.
    if (added && !added.hasCode(win::kObjectAlreadyExists)) return added;
    if (Error error = changeRoute(RTM_DELROUTE, old)) return error;
  }
  return {};
}

// Adapters, best routes, neighbours --------------------------------------------------------------

namespace {

// Bytes an entry takes in Windows's adapter list, so the overflow protocol has a size to report.
uint32_t entrySize(const AdapterAddresses& entry) {
  // UTF-16 names take two bytes a character, plus a terminator each. A link "eth0" with a
  // 38-character adapter name and one address comes to 448 + 39 + 2 * (4 + 4 + 2) + 64 = 571.
  return static_cast<uint32_t>(448 + entry.adapterName.size() + 1 +
                               2 * (entry.friendlyName.size() + entry.description.size() + 2) +
                               64 * entry.unicastAddresses.size());
}

// Linux links have no GUID: the adapter name is one derived from the index, stable for the
// link's lifetime.
std::string adapterNameOf(uint32_t index) {
  // The text has 38 characters, so it fits with its terminator. Index 2 gives
  // {00000002-0000-4000-8000-000000000000}.
  char name[40];
  std::snprintf(name, sizeof name, "{%08X-0000-4000-8000-000000000000}", index);
  return name;
}

// The source address the kernel picks for `destination` (RFC 6724 selection for IPv6): a
// connected UDP socket sends nothing, and its local address is that choice. IPv6 route lookups do
// not report it themselves.
Result<IpAddress> sourceFor(const IpAddress& destination, uint32_t index) {
  const int family = destination.isV4() ? AF_INET : AF_INET6;
  UniqueFd probe(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return errnoError("socket", errno);
  // Binding by index makes the kernel choose among the addresses for that interface; 0 leaves the
  // choice to the routing tables.
  if (index != 0) {
    const int value = static_cast<int>(index);
    if (setsockopt(probe.get(), SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) < 0) {
      return errnoError("SO_BINDTOIFINDEX", errno);
    }
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    // The port has no effect on the choice of address, as no datagram is sent.
    v4.sin_port = htons(9);
    std::memcpy(&v4.sin_addr, destination.bytes(), 4);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(9);
    std::memcpy(&v6.sin6_addr, destination.bytes(), 16);
    length = sizeof v6;
  }
  if (connect(probe.get(), reinterpret_cast<sockaddr*>(&address), length) < 0) {
    return netlink::kernelError("connect", errno);
  }
  // getsockname reads this as the room available and then writes the real size, so it is reset
  // from the size of one address form to the whole buffer.
  length = sizeof address;
  if (getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) < 0) {
    return errnoError("getsockname", errno);
  }
  if (family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &v4.sin_addr, 4);
    return IpAddress::v4(bytes);
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  std::array<uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &v6.sin6_addr, 16);
  return IpAddress::v6(bytes);
}

}  // namespace

// Follows the Windows protocol of two calls: with too small a `size` it returns the overflow code
// and the size needed, and the caller tries again. The list is built anew each time, so links
// added in between can raise the need. `adapters` is written on success alone.
uint32_t NetlinkIpStack::getAdaptersAddresses(uint16_t family, uint32_t flags,
                                              std::vector<AdapterAddresses>& adapters,
                                              uint32_t& size) {
  auto all = links();
  if (!all) {
    size = 0;
    return all.error().code().value_or(win::kGenFailure);
  }
  std::vector<AddressEntry> held;
  // Skipping unicast addresses saves the second dump and leaves each entry's list empty.
  if ((flags & kGaaSkipUnicast) == 0) {
    auto found = addresses(family);
    if (!found) {
      size = 0;
      return found.error().code().value_or(win::kGenFailure);
    }
    held = std::move(*found);
  }
  std::vector<AdapterAddresses> list;
  uint32_t needed = 0;
  for (const auto& [index, link] : *all) {
    AdapterAddresses entry;
    entry.luid = link.luid;
    entry.ifIndex = index;
    entry.adapterName = adapterNameOf(index);
    entry.friendlyName = utf8ToUtf16(link.name);
    entry.description = entry.friendlyName;
    entry.physicalAddress = link.mac;
    entry.ifType = link.ifType;
    entry.operStatus = link.up() ? OperStatus::kUp : OperStatus::kDown;
    entry.mtu = link.mtu;
    entry.ipv4Metric = metricOf(link.luid, kAfInet).value;
    entry.ipv6Metric = metricOf(link.luid, kAfInet6).value;
    for (const AddressEntry& address : held) {
      if (address.index == index) entry.unicastAddresses.push_back(address.prefix);
    }
    needed += entrySize(entry);
    list.push_back(std::move(entry));
  }
  // Nothing is copied into a buffer of this size; the comparison keeps to the protocol that
  // callers written for Windows expect.
  if (size < needed) {
    size = needed;
    return win::kBufferOverflow;
  }
  adapters = std::move(list);
  return win::kSuccess;
}

Result<BestRoute> NetlinkIpStack::getBestRoute2(uint64_t interfaceLuid, uint32_t interfaceIndex,
                                                const std::optional<IpAddress>&,
                                                const IpAddress& destination, uint32_t) {
  // A LUID takes precedence over an index, and 0 for both leaves the interface open. The source
  // address and the sort options passed in are not used.
  const uint32_t index = interfaceLuid != 0 ? indexOfLuid(interfaceLuid) : interfaceIndex;
  const int family = destination.isV4() ? AF_INET : AF_INET6;
  // The matching entry itself (RTM_F_FIB_MATCH) gives the route's prefix and priority.
  netlink::Request request(RTM_GETROUTE, 0);
  auto& header = request.header<rtmsg>();
  header.rtm_family = static_cast<uint8_t>(family);
  // Asks for one host, so the length is the full 32 or 128 bits; the prefix of the matching route
  // comes back in the reply.
  header.rtm_dst_len = static_cast<uint8_t>(addressLength(family) * 8);
  header.rtm_flags = RTM_F_FIB_MATCH;
  request.put(RTA_DST, bytesOf(destination.withoutZone()));
  if (index != 0) request.putU32(RTA_OIF, index);
  auto replies = netlink::transact(request);
  if (!replies) return replies.error();
  std::optional<KernelRoute> matched;
  for (const Reply& reply : *replies) {
    if ((matched = parseRoute(netlink::headerOf(reply), true))) break;
  }
  if (!matched) return Error::system(win::kNotFound);
  // A second question to the kernel, since the matching table entry does not say which source
  // address would be used. If none can be found, the whole call fails.
  auto source = sourceFor(destination, index);
  if (!source) return source.error();
  const uint64_t luid = luidOfIndex(matched->index, nullptr);
  BestRoute best;
  best.route = {luid, matched->index, matched->destination, matched->gateway,
                rowMetric(luid, familyOf(destination), matched->priority)};
  best.source = *source;
  return best;
}

// Goes through the complete route query with no interface preferred, so a destination for which no
// source address can be determined is an error here as well.
Result<uint32_t> NetlinkIpStack::getBestInterfaceEx(const IpAddress& destination) {
  auto best = getBestRoute2(0, 0, std::nullopt, destination, 0);
  if (!best) return best.error();
  return best->route.interfaceIndex;
}

// Looks through the kernel's neighbour table and sends no request of its own, so an address the
// kernel has not resolved yet is simply not found. `row` is changed only when an entry matches.
uint32_t NetlinkIpStack::resolveIpNetEntry2(NeighbourRow& row, const std::optional<IpAddress>&) {
  const int family = row.address.isV4() ? AF_INET : AF_INET6;
  netlink::Request request(RTM_GETNEIGH, NLM_F_DUMP);
  request.header<ndmsg>().ndm_family = static_cast<uint8_t>(family);
  auto replies = netlink::transact(request);
  if (!replies) return replies.error().code().value_or(win::kGenFailure);
  const uint32_t index = indexOfLuid(row.interfaceLuid);
  for (const Reply& reply : *replies) {
    const nlmsghdr& message = netlink::headerOf(reply);
    const auto* header = netlink::familyHeader<ndmsg>(message);
    // Incomplete and failed entries have no usable hardware address, and NUD_NOARP ones did not
    // come from resolution. Other states are accepted, stale ones included.
    if (message.nlmsg_type != RTM_NEWNEIGH || header == nullptr || header->ndm_family != family ||
        static_cast<uint32_t>(header->ndm_ifindex) != index ||
        (header->ndm_state & (NUD_INCOMPLETE | NUD_FAILED | NUD_NOARP))) {
      continue;
    }
    std::array<AttributeRule, NDA_MAX + 1> rules{};
    rules[NDA_DST] = {MNL_TYPE_BINARY, static_cast<uint16_t>(addressLength(family))};
    rules[NDA_LLADDR] = {MNL_TYPE_BINARY};
    std::array<const nlattr*, NDA_MAX + 1> table{};
    if (!netlink::parseAttributes(message, sizeof(ndmsg), rules, table) || !table[NDA_DST] ||
        !table[NDA_LLADDR] || !(addressFrom(family, table[NDA_DST]) == row.address.withoutZone())) {
      continue;
    }
    const size_t length = mnl_attr_get_payload_len(table[NDA_LLADDR]);
    // A hardware address longer than the row can hold is passed over, not cut short.
    if (length > row.physicalAddress.size()) continue;
    std::memcpy(row.physicalAddress.data(), mnl_attr_get_payload(table[NDA_LLADDR]), length);
    row.physicalAddressLength = static_cast<uint32_t>(length);
    return win::kSuccess;
  }
  return win::kNotFound;
}

// Notifications --------------------------------------------------------------------------------

// One registration: a route socket joined to the groups it needs, read by the registration's own
// task, which also runs the handler for every notification (and for the changes this stack makes
// only in memory, posted to it). Destroying it from another thread waits for a running handler;
// from inside its own handler it cannot, so the task is handed to the stack, which joins it.
class NetlinkIpStack::Notifier final : public ChangeRegistration {
 public:
  // Held by both the registration and its task, so it outlives a registration that is destroyed
  // from inside its own handler while the task is still unwinding.
  struct State {
    State(netlink::Socket s, UniqueFd w) : socket(std::move(s)), wake(std::move(w)) {}
    netlink::Socket socket;
    UniqueFd wake;  // eventfd: a post or the end of the registration
    std::atomic<bool> stopped{false};
    // Set before the task starts: what a notification does, and what catches up on lost ones.
    std::function<void(const nlmsghdr&)> onMessage;
    std::function<void()> onLost;
    std::mutex mutex;  // guards posted
    std::deque<std::function<void()>> posted;
    std::function<void(const IpInterfaceRow&)> onRow;  // interface registrations: a posted row
  };

  // Separate from the constructor, which starts the task. The caller can subscribe, read the
  // present tables and set the handlers first, and what changes meanwhile waits in the socket.
  static Result<std::shared_ptr<State>> open(uint32_t groups, int buffer) {
    auto socket = netlink::Socket::open(groups, buffer);
    if (!socket) return socket.error();
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return errnoError("eventfd", errno);
    return std::make_shared<State>(std::move(*socket), std::move(wake));
  }

  // The task starts here, so the state's handlers must be set by now. It holds its own reference
  // to the state and ignores the stop token: `stopped` together with a ring is what ends it.
  Notifier(NetlinkIpStack& stack, std::shared_ptr<State> state, const char* name)
      : stack_(stack), state_(std::move(state)) {
    task_ = startTask(name, [state = state_](std::stop_token) { run(*state); });
  }

  // The order matters: leaving the stack's list first means no further row is posted, then the
  // flag is set, then the ring wakes a poll that has no timeout. A task cannot join itself, hence
  // the comparison of thread ids. The stack is used here, so it has to outlive its registrations.
  ~Notifier() override {
    stack_.forget(this);
    state_->stopped = true;
    ring();
    if (task_.get_id() == std::this_thread::get_id()) {
      stack_.adopt(std::move(task_));
    } else {
      task_.join();
    }
  }

  // Never blocks: the event runs on the task, in order with the kernel's notifications.
  void post(std::function<void()> event) {
    {
      std::lock_guard lock(state_->mutex);
      state_->posted.push_back(std::move(event));
    }
    // Rung after the event is queued. The task clears the eventfd before it looks at the queue, so
    // an event that just misses that look leaves the descriptor readable and the next poll returns
    // at once.
    ring();
  }

  void postRow(const IpInterfaceRow& row) {
    // The task owns the state while it runs, so the event holds a plain pointer: a shared one
    // would keep the state alive from inside its own queue.
    post([state = state_.get(), row] { state->onRow(row); });
  }

 private:
  // Writes add to the eventfd's counter, so several rings before the task wakes merge into one
  // wake-up. The result is ignored because a full counter refuses the write while it is readable
  // anyway.
  void ring() {
    const uint64_t one = 1;
    (void)!write(state_->wake.get(), &one, sizeof one);
  }

  // Each round sleeps until the socket or the eventfd is readable, runs the posted events, reads
  // the socket until it is empty and then catches up if notifications were lost. `stopped` is
  // tested between these steps, since any handler may have ended the registration.
  static void run(State& state) {
    while (!state.stopped) {
      std::array<pollfd, 2> ready{{{state.socket.fd(), POLLIN, 0}, {state.wake.get(), POLLIN, 0}}};
      if (poll(ready.data(), ready.size(), -1) < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "notification task: poll: %s\n", std::strerror(errno));
        return;
      }
      if (ready[1].revents & POLLIN) {
        uint64_t drained;
        (void)!read(state.wake.get(), &drained, sizeof drained);
      }
      for (;;) {
        // The event is moved out and run after the lock is released, because a handler may change
        // an interface metric, which posts to this same queue.
        std::function<void()> event;
        {
          std::lock_guard lock(state.mutex);
          if (state.posted.empty()) break;
          event = std::move(state.posted.front());
          state.posted.pop_front();
        }
        // An earlier event's handler may just have destroyed the registration; what is still
        // queued is then dropped.
        if (state.stopped) return;
        runGuarded("change notification", event);
      }
      bool lost = false;
      while (!state.stopped) {
        auto got = state.socket.receive(state.onMessage, [&lost] { lost = true; });
        if (!got) {
          std::fprintf(stderr, "notification task: %s\n", got.error().message().c_str());
          return;
        }
        if (!*got) break;
      }
      // Once what is queued has been read, the kernel's tables say what the lost ones said.
      if (lost && !state.stopped) runGuarded("catching up on lost notifications", state.onLost);
    }
  }

  NetlinkIpStack& stack_;
  std::shared_ptr<State> state_;
  std::jthread task_;
};

// The thread that calls this is the task being handed over, so it cannot be joined here. It stays
// in the list until the stack is destroyed.
void NetlinkIpStack::adopt(std::jthread task) {
  std::lock_guard lock(mutex_);
  orphans_.push_back(std::move(task));
}

// Route registrations are not entered in this list, and for them the erase finds nothing.
void NetlinkIpStack::forget(Notifier* notifier) {
  std::lock_guard lock(mutex_);
  std::erase(interfaceNotifiers_, notifier);
}

// Holding mutex_ keeps a notifier from leaving the list, and so from being destroyed, while a row
// is posted to it. Posting only queues, so no handler runs under this lock.
void NetlinkIpStack::postInterfaceChange(const IpInterfaceRow& row) {
  std::lock_guard lock(mutex_);
  for (Notifier* notifier : interfaceNotifiers_) notifier->postRow(row);
}

namespace {

// What tells two routes of the main table apart.
std::string routeKey(const KernelRoute& route) {
  // The priority belongs to the key, so one destination at two priorities is two routes, and a
  // changed priority appears as one route gone and another added.
  return route.destination.text() + " via " + route.gateway.text() + " dev " +
         std::to_string(route.index) + " priority " + std::to_string(route.priority);
}

}  // namespace

Result<std::unique_ptr<ChangeRegistration>> NetlinkIpStack::notifyRouteChange2(
    uint16_t family, RouteChangeHandler handler, bool initialNotification) {
  // Subscribing before the dump below means that a change between the two is seen at least once;
  // the other order could miss it. Both families' groups are joined, and the handler filters.
  auto state = Notifier::open(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, notificationBuffer_);
  if (!state) return state.error();
  // The routes there are now, kept up to date by the task, so that lost notifications can be
  // made up for: what went meanwhile is reported deleted, what came added.
  auto present = kernelRoutes(family);
  if (!present) return present.error();
  auto toRow = [this](const KernelRoute& route) {
    const uint64_t luid = luidOfIndex(route.index, nullptr);
    return RouteRow{luid, route.index, route.destination, route.gateway,
                    rowMetric(luid, windowsFamily(route.family), route.priority)};
  };
  auto known = std::make_shared<std::map<std::string, RouteRow>>();  // touched by the task only
  for (const KernelRoute& route : *present) (*known)[routeKey(route)] = toRow(route);
  auto shared = std::make_shared<RouteChangeHandler>(std::move(handler));
  // A plain pointer, because the callbacks are stored in the state itself and a shared one would
  // keep it alive in a circle.
  Notifier::State* raw = state->get();
  auto deliver = [raw, shared](const RouteRow& row, MibNotificationType type) {
    // Checked for each row: catching up can deliver many in a row, and the handler may destroy its
    // registration at the first.
    if (raw->stopped) return;
    runGuarded("route change handler", [&] { (*shared)(&row, type); });
  };
  (*state)->onMessage = [family, known, toRow, deliver](const nlmsghdr& message) {
    auto route = parseRoute(message);
    if (!route || !wantsFamily(family, windowsFamily(route->family))) return;
    // The message gives a full kernel priority; the row carries the metric with the interface's
    // share taken off, as in the route table call.
    const RouteRow row = toRow(*route);
    if (message.nlmsg_type == RTM_NEWROUTE) {
      (*known)[routeKey(*route)] = row;
      deliver(row, MibNotificationType::kAddInstance);
    } else {
      known->erase(routeKey(*route));
      deliver(row, MibNotificationType::kDeleteInstance);
    }
  };
  (*state)->onLost = [family, known, toRow, deliver] {
    auto routes = kernelRoutes(family);
    // When the tables cannot be read, nothing is reported and the known routes stay as they were.
    if (!routes) return;
    std::map<std::string, RouteRow> now;
    for (const KernelRoute& route : *routes) now[routeKey(route)] = toRow(route);
    // If A and B were known and B and C are there now, A is reported deleted, C added and B not at
    // all. Deletions go first, so a route whose priority changed is seen to go before it comes
    // back.
    for (const auto& [key, row] : *known) {
      if (!now.count(key)) deliver(row, MibNotificationType::kDeleteInstance);
    }
    for (const auto& [key, row] : now) {
      if (!known->count(key)) deliver(row, MibNotificationType::kAddInstance);
    }
    *known = std::move(now);
  };
  auto notifier = std::make_unique<Notifier>(*this, std::move(*state), "route change notification");
  if (initialNotification) {
    // Posted rather than called, so the handler runs on the task like any later notification,
    // perhaps before this function has returned.
    notifier->post([shared] { (*shared)(nullptr, MibNotificationType::kInitial); });
  }
  return std::unique_ptr<ChangeRegistration>(std::move(notifier));
}

Result<std::unique_ptr<ChangeRegistration>> NetlinkIpStack::notifyIpInterfaceChange(
    uint16_t family, InterfaceChangeHandler handler) {
  // As with routes, the socket is subscribed before the links are read, so that no change falls
  // between the two.
  auto state = Notifier::open(RTMGRP_LINK, notificationBuffer_);
  if (!state) return state.error();
  // The links present now are not new: only those that appear later raise an add.
  auto present = links();
  if (!present) return present.error();
  auto known = std::make_shared<std::map<uint32_t, uint64_t>>();  // index -> LUID; the task's
  for (const auto& [index, link] : *present) (*known)[index] = link.luid;
  auto shared = std::make_shared<InterfaceChangeHandler>(std::move(handler));
  Notifier::State* raw = state->get();
  auto deliver = [raw, shared](const IpInterfaceRow& row, MibNotificationType type) {
    if (raw->stopped) return;
    runGuarded("interface change handler", [&] { (*shared)(row, type); });
  };
  // A link's rows as changed, added or (when `gone`) deleted.
  auto report = [this, family, known, deliver](const NetlinkLink& link, bool gone) {
    for (uint16_t each : {kAfInet, kAfInet6}) {
      if (!wantsFamily(family, each)) continue;
      if (gone) {
        // A deletion is reported just for a link that was known, so a repeated message for the
        // same index raises nothing.
        if (!known->count(link.index)) continue;
        // The link's settings can no longer be read at this point, so the row carries its identity
        // and is marked as not connected.
        IpInterfaceRow row;
        row.family = each;
        row.interfaceLuid = link.luid;
        row.interfaceIndex = link.index;
        row.connected = false;
        deliver(row, MibNotificationType::kDeleteInstance);
        continue;
      }
      // A link that is going away, or without IPv6, has no row of the family to report.
      auto row = rowOf(link, each);
      if (!row) continue;
      deliver(*row, known->count(link.index) ? MibNotificationType::kParameter
                                             : MibNotificationType::kAddInstance);
    }
    // `known` changes after both families have been reported. Done earlier, the IPv4 row of a new
    // link would be an addition and its IPv6 row a mere change.
    if (gone) {
      known->erase(link.index);
    } else {
      (*known)[link.index] = link.luid;
    }
  };
  (*state)->onMessage = [report](const nlmsghdr& message) {
    if (auto link = parseLink(message)) report(*link, message.nlmsg_type == RTM_DELLINK);
  };
  // What went meanwhile is reported deleted; what is there, changed or added.
  (*state)->onLost = [this, known, report] {
    auto links = this->links();
    if (!links) return;
    // Collected first, because report erases from `known` and would invalidate the iterator of a
    // loop over it.
    std::vector<NetlinkLink> gone;
    for (const auto& [index, luid] : *known) {
      if (links->count(index)) continue;
      NetlinkLink link;
      link.index = index;
      link.luid = luid;
      gone.push_back(link);
    }
    for (const NetlinkLink& link : gone) report(link, true);
    // Nothing tells which of the remaining links changed while messages were lost, so each is
    // reported, even if it is as before.
    for (const auto& [index, link] : *links) report(link, false);
  };
  (*state)->onRow = [family, deliver](const IpInterfaceRow& row) {
    // Rows posted by setIpInterfaceEntry reach each interface registration, so the family is
    // checked on this side.
    if (wantsFamily(family, row.family)) deliver(row, MibNotificationType::kParameter);
  };
  auto notifier =
      std::make_unique<Notifier>(*this, std::move(*state), "interface change notification");
  // Entered only once the notifier is complete. Interface registrations alone go into this list,
  // because they are the ones with an `onRow` for postRow to run.
  std::lock_guard lock(mutex_);
  interfaceNotifiers_.push_back(notifier.get());
  return std::unique_ptr<ChangeRegistration>(std::move(notifier));
}

// DNS ------------------------------------------------------------------------------------------

namespace {

constexpr const char* kNoPerLinkDns =
    "per-interface DNS is unavailable on this host: systemd-resolved is not running";

// resolved keeps its runtime directory while it runs.
bool resolvedRuns() {
  struct stat status {};
  return stat("/run/systemd/resolve", &status) == 0 && S_ISDIR(status.st_mode);
}

// Empty items are dropped: "a,,b," gives "a" and "b", and an empty string gives an empty list.
std::vector<std::string> splitList(const std::string& joined) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find(',', start);
    if (end == std::string::npos) end = joined.size();
    if (end > start) items.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// A search domain goes into resolvectl's argv: no option-like or unusual text gets there.
bool validDomain(const std::string& domain) {
  // 253 characters is the longest a DNS name can be. A leading "~" passes, as it is how resolvectl
  // marks a domain used for routing queries and not for search.
  if (domain.empty() || domain.front() == '-' || domain.size() > 253) return false;
  return std::all_of(domain.begin(), domain.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           c == '~';
  });
}

// Runs resolvectl with `arguments` as its argv (no shell) and waits for it.
Error runResolvectl(const std::vector<std::string>& arguments) {
  std::vector<std::string> owned{"resolvectl"};
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `owned`, so that vector must not change from here until the
  // spawn.
  for (std::string& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawnp returns the error number and does not report it through errno, which is why the
  // return value is passed on.
  if (const int failed =
          posix_spawnp(&child, "resolvectl", nullptr, nullptr, argv.data(), environ)) {
    return errnoError("resolvectl", failed);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return errnoError("waitpid resolvectl", errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A process ended by a signal is reported in the shell's manner as 128 plus the signal, so
    // signal 9 shows as 137.
    return Error::text(
        "resolvectl " + arguments.front() + " failed with status " +
        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
  }
  return {};
}

template <class T>
void appendUnique(std::vector<T>& out, const std::vector<T>& items) {
  // Keeps the order and the first of equal items. resolvectl takes one list per link, so this is
  // how the two families' settings merge without repeats.
  for (const T& item : items) {
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  }
}

}  // namespace

// Works on a copy: `change` edits it, the merged lists are applied, and the copy is stored if
// resolvectl succeeded or the missing service was just warned about. A failed run leaves the
// stored settings alone. dnsMutex_ is held throughout, so two updates cannot start from the same
// settings and lose one of the changes.
Error NetlinkIpStack::updateDns(uint64_t luid, const std::function<void(Dns&)>& change) {
  std::lock_guard serial(dnsMutex_);
  auto link = linkOf(luid);
  if (!link) return link.error();
  Dns settings;
  {
    // mutex_ is held for the copy only, as running resolvectl takes time and the notification
    // tasks need this lock.
    std::lock_guard lock(mutex_);
    settings = dns_[luid];
  }
  change(settings);
  std::vector<std::string> servers, domains;
  for (size_t slot = 0; slot < kFamilies; ++slot) {
    appendUnique(servers, settings.servers[slot]);
    appendUnique(domains, settings.search[slot]);
  }
  // The interface's own domain comes after both families' search domains.
  if (!settings.domain.empty()) appendUnique(domains, {settings.domain});
  if (!servers.empty() || !domains.empty()) {
    if (!resolvedRuns()) {
      // Nothing is written to the system's own files instead: the tunnel runs without its DNS.
      if (!warn_) return Error::text(kNoPerLinkDns);
      warn_(std::string("Warning: ") + kNoPerLinkDns + "; " + link->name + " keeps the host's DNS");
      std::lock_guard lock(mutex_);
      dns_[luid] = settings;
      return {};
    }
    std::vector<std::string> serverArguments{"dns", link->name};
    std::vector<std::string> domainArguments{"domain", link->name};
    // A single empty argument clears the link's list.
    serverArguments.insert(serverArguments.end(), servers.begin(), servers.end());
    if (servers.empty()) serverArguments.emplace_back();
    domainArguments.insert(domainArguments.end(), domains.begin(), domains.end());
    if (domains.empty()) domainArguments.emplace_back();
    if (Error error = runResolvectl(serverArguments)) return error;
    if (Error error = runResolvectl(domainArguments)) return error;
  } else if (resolvedRuns()) {
    // Nothing is left to set for the link, so resolved is told to forget what it was given; where
    // it does not run there is nothing to undo.
    if (Error error = runResolvectl({"revert", link->name})) return error;
  }
  std::lock_guard lock(mutex_);
  dns_[luid] = settings;
  return {};
}

Error NetlinkIpStack::setInterfaceDnsSettings(uint64_t luid, uint16_t family,
                                              const std::string& nameServers,
                                              const std::string& searchList) {
  if (family != kAfInet && family != kAfInet6) return Error::system(win::kInvalidParameter);
  std::vector<std::string> servers;
  for (const std::string& text : splitList(nameServers)) {
    auto server = IpAddress::parse(text, false);
    if (!server || familyOf(*server) != family) return Error::system(win::kInvalidParameter);
    // The parsed address is written out again instead of keeping the caller's spelling, so two
    // spellings of one server become equal and merge later.
    servers.push_back(server->text());
  }
  const std::vector<std::string> search = splitList(searchList);
  // Both lists are checked in full before updateDns is called, so a bad entry changes nothing.
  if (!std::all_of(search.begin(), search.end(), validDomain)) {
    return Error::system(win::kInvalidParameter);
  }
  // Replaces both lists of this family, and an empty string clears one. The other family's lists
  // and the interface's domain stay as they are.
  return updateDns(luid, [&](Dns& dns) {
    dns.servers[slotOf(family)] = servers;
    dns.search[slotOf(family)] = search;
  });
}

Error NetlinkIpStack::setDnsServersThroughNetsh(uint64_t luid, uint16_t family,
                                                const std::vector<IpAddress>& servers) {
  if (family != kAfInet && family != kAfInet6) return Error::system(win::kInvalidParameter);
  std::vector<std::string> texts;
  for (const IpAddress& server : servers) {
    if (familyOf(server) != family) return Error::system(win::kInvalidParameter);
    texts.push_back(server.withoutZone().text());
  }
  // Shares its store with setInterfaceDnsSettings but replaces the servers alone, leaving the
  // family's search list in place.
  return updateDns(luid, [&](Dns& dns) { dns.servers[slotOf(family)] = texts; });
}

Error NetlinkIpStack::setInterfaceDomain(uint64_t luid, const std::string& domain) {
  // An empty domain is allowed and takes away the one set before.
  if (!domain.empty() && !validDomain(domain)) return Error::system(win::kInvalidParameter);
  return updateDns(luid, [&](Dns& dns) { dns.domain = domain; });
}

}  // namespace hl
