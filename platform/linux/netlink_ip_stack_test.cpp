// The rtnetlink backend against the real kernel, inside a network namespace of each test's own,
// so that nothing on the host is touched. Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN).
#include "platform/linux/netlink_ip_stack.h"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "platform/linux/linux_tun.h"
#include "platform/linux/netlink_socket.h"
#include "platform/linux/own_network_namespace.h"

namespace hl {
namespace {

// Drives NetlinkIpStack on a live kernel and checks each effect twice where it can: through the
// stack's own getters, and through separate netlink requests or /proc reads made by the free
// helpers. The fixture enters a namespace, creates the stack and then the veth pair hl0/hl1, whose
// LUIDs the tests work on. Handlers run on another thread, so they pass what they get to Seen,
// which the test thread waits on, while Gate blocks a handler so that the kernel's buffer
// overruns. Whatever a handler captures must be declared before its registration, because locals
// are destroyed in reverse order. Address literals are dereferenced straight from the parser and
// must therefore be valid.
IpAddress ip(const char* text) {
  return *IpAddress::parse(text, false);
}
IpPrefix prefix(const char* text, uint8_t bits) {
  return {ip(text), bits};
}

// The header carries no index, so the kernel finds the link by the name attribute. A failed
// request, an empty reply and an unusable header all give 0, which no Linux interface has as its
// index.
uint32_t indexOf(const char* name) {
  netlink::Request request(RTM_GETLINK, 0);
  request.header<ifinfomsg>().ifi_family = AF_UNSPEC;
  request.putString(IFLA_IFNAME, name);
  auto replies = netlink::transact(request);
  if (!replies || replies->empty()) return 0;
  const auto* info = netlink::familyHeader<ifinfomsg>(netlink::headerOf(replies->front()));
  return info ? static_cast<uint32_t>(info->ifi_index) : 0;
}

// Without NLM_F_CREATE the request can only change an existing link, so the 0 that indexOf gives
// for an unknown name comes out here as an error and not as a new link.
Error setUp(uint32_t index) {
  netlink::Request request(RTM_NEWLINK, 0);
  auto& info = request.header<ifinfomsg>();
  info.ifi_index = static_cast<int>(index);
  info.ifi_flags = IFF_UP;
  // The change mask limits the request to the IFF_UP bit. With a mask of 0 the kernel would take
  // ifi_flags as the complete new set and clear the link's other settable flags.
  info.ifi_change = IFF_UP;
  auto replies = netlink::transact(request);
  return replies ? Error() : replies.error();
}

// A veth pair, both ends up; returns the index of `name`.
Result<uint32_t> addVeth(const char* name, const char* peer) {
  // NLM_F_EXCL turns a name that is already taken into an error, so a test can't go on with a link
  // it did not create.
  netlink::Request request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  request.header<ifinfomsg>().ifi_family = AF_UNSPEC;
  request.putString(IFLA_IFNAME, name);
  nlattr* linkInfo = request.nestStart(IFLA_LINKINFO);
  request.putString(IFLA_INFO_KIND, "veth");
  nlattr* data = request.nestStart(IFLA_INFO_DATA);
  nlattr* peerInfo = request.nestStart(VETH_INFO_PEER);
  // VETH_INFO_PEER holds a whole link description: an ifinfomsg first, then attributes. Without
  // this header the kernel would read the start of the peer's name attribute as one.
  mnl_nlmsg_put_extra_header(request.message(), sizeof(ifinfomsg));
  request.putString(IFLA_IFNAME, peer);
  // Nests close innermost first, since each one's length is fixed on closing and has to cover
  // everything put inside it.
  request.nestEnd(peerInfo);
  request.nestEnd(data);
  request.nestEnd(linkInfo);
  if (auto replies = netlink::transact(request); !replies) return replies.error();
  // A new veth pair starts down, and an end has carrier only while its peer is up too. Both are
  // therefore raised before any test looks at operational state.
  for (const char* end : {name, peer}) {
    if (Error error = setUp(indexOf(end))) return error;
  }
  return indexOf(name);
}

// Deleting one end of a veth pair makes the kernel remove the other as well, so callers pass a
// single index.
Error deleteLink(uint32_t index) {
  netlink::Request request(RTM_DELLINK, 0);
  request.header<ifinfomsg>().ifi_index = static_cast<int>(index);
  auto replies = netlink::transact(request);
  return replies ? Error() : replies.error();
}

// Flags and change mask stay zero, which leaves the link's up state alone. The kernel announces an
// MTU that really changes, which is what the flood of link notifications is made from.
Error setMtu(uint32_t index, uint32_t mtu) {
  netlink::Request request(RTM_NEWLINK, 0);
  request.header<ifinfomsg>().ifi_index = static_cast<int>(index);
  request.putU32(IFLA_MTU, mtu);
  auto replies = netlink::transact(request);
  return replies ? Error() : replies.error();
}

// A file that can't be opened or doesn't start with a number gives 0, so a match with a nonzero
// value also shows that the setting was there to read.
uint32_t readNumber(const std::string& path) {
  std::ifstream in(path);
  uint32_t value = 0;
  in >> value;
  return value;
}

// The kernel's own priority for the main-table route to `destination` through `index`, read
// with a dump of our own; nothing when there is none.
std::optional<uint32_t> kernelPriority(int family, uint32_t index, const IpPrefix& destination) {
  // A dump returns the routes of the family from the kernel's tables, local ones included, so the
  // loop has to pick out the main table and the interface itself.
  netlink::Request request(RTM_GETROUTE, NLM_F_DUMP);
  request.header<rtmsg>().rtm_family = static_cast<uint8_t>(family);
  auto replies = netlink::transact(request);
  if (!replies) return std::nullopt;
  for (const auto& reply : *replies) {
    const nlmsghdr& message = netlink::headerOf(reply);
    const auto* header = netlink::familyHeader<rtmsg>(message);
    std::array<netlink::AttributeRule, RTA_MAX + 1> rules{};
    // The rules state the type each attribute must have before it is read as a 32-bit number.
    // Attributes that are absent stay null in `table`.
    rules[RTA_OIF] = {MNL_TYPE_U32};
    rules[RTA_PRIORITY] = {MNL_TYPE_U32};
    rules[RTA_TABLE] = {MNL_TYPE_U32};
    std::array<const nlattr*, RTA_MAX + 1> table{};
    // The null checks come before the reads, as || stops at the first true term. The kernel leaves
    // the priority attribute out of an IPv4 route of priority 0, so such a route is passed over;
    // kPriorityBase keeps the stack's own routes from having it.
    if (header == nullptr || !netlink::parseAttributes(message, sizeof(rtmsg), rules, table) ||
        header->rtm_dst_len != destination.bits || !table[RTA_OIF] || !table[RTA_PRIORITY] ||
        mnl_attr_get_u32(table[RTA_OIF]) != index || header->rtm_table != RT_TABLE_MAIN) {
      continue;
    }
    return mnl_attr_get_u32(table[RTA_PRIORITY]);
  }
  return std::nullopt;
}

// Waits until no IPv6 address of the link is tentative any more: even without duplicate address
// detection the kernel clears the flag from a work queue, a moment after the address is added.
bool untilAddressesSettle(uint32_t index) {
  // The steady clock keeps the ten-second limit independent of changes to the system time.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < giveUp) {
    netlink::Request request(RTM_GETADDR, NLM_F_DUMP);
    request.header<ifaddrmsg>().ifa_family = AF_INET6;
    auto replies = netlink::transact(request);
    // A failed dump says nothing about the addresses, so it ends the wait as a failure instead of
    // counting as settled.
    if (!replies) return false;
    bool tentative = false;
    for (const auto& reply : *replies) {
      const auto* header = netlink::familyHeader<ifaddrmsg>(netlink::headerOf(reply));
      // Addresses of other links don't matter, but the link-local address the kernel adds by
      // itself counts like the ones a test created.
      if (header && header->ifa_index == index && (header->ifa_flags & IFA_F_TENTATIVE)) {
        tentative = true;
      }
    }
    if (!tentative) return true;
    std::this_thread::yield();
  }
  return false;
}

// Notifications a handler saw, with a wait that fails a test instead of hanging it.
template <class Event>
class Seen {
 public:
  // Called from the handler's thread. Events are kept for the life of the object, so one that
  // arrives before the test begins to wait for it is still found.
  void add(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  template <class Predicate>
  std::optional<Event> waitFor(Predicate matches) {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    // The whole history is searched at the start and again after each wake-up, so tests may wait
    // for events in another order than they arrived. `matches` runs with the mutex held and must
    // not call back into this object. On timeout the result is empty.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const Event& event : events_) {
        // The search doesn't stop at a match, so the latest matching event wins: with two matches
        // in the list, the second is returned.
        if (matches(event)) found = event;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Holds a handler in its first call until opened, so that notifications pile up meanwhile.
class Gate {
 public:
  // `held_` is never reset, so just the first call blocks and later ones return at once. `open_`
  // stays set too: if the gate opens before the handler first gets here, that call doesn't block
  // either.
  void holdFirst() {
    std::unique_lock lock(mutex_);
    if (held_) return;
    held_ = true;
    // Tells waitHeld that the handler has arrived. The waiting test can go on once the wait below
    // releases the mutex.
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Returns false when no handler call arrived within the time limit.
  bool waitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    // Both directions share one condition variable, so all waiters are woken and each checks its
    // own flag.
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

// Opens the gate when it goes: declared after a registration, it lets the registration end.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

// The handler gets a pointer that is null for the initial notification. The row is copied into an
// optional, so the event owns its data and can be read later on the test's thread.
struct RouteEvent {
  std::optional<RouteRow> row;
  MibNotificationType type;
};

// No optional here: the interface handler receives its row by reference, so there is one for each
// event.
struct InterfaceEvent {
  IpInterfaceRow row;
  MibNotificationType type;
};

// GoogleTest builds a new fixture object for each test, so namespace, stack and links are not
// shared between tests.
class NetlinkIpStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespace_.entered()) {
      GTEST_SKIP() << "needs root to enter a network namespace of its own: "
                   << namespace_.failure();
    }
    // A netlink socket belongs to the network namespace its thread is in when it is opened. The
    // stack is therefore created only after entry into the namespace is confirmed.
    stack_ = std::make_unique<NetlinkIpStack>();
    auto index = addVeth("hl0", "hl1");
    ASSERT_TRUE(index) << index.error().message();
    index_ = *index;
    // A LUID combines interface type and index. A veth is an Ethernet link to the kernel, so this
    // one must equal the LUID the stack works out for itself.
    luid_ = luidOfInterface(if_type::kEthernet, index_);
    peerLuid_ = luidOfInterface(if_type::kEthernet, indexOf("hl1"));
  }

  // Addresses become usable at once: no duplicate address detection on the test links.
  void noDad() {
    for (uint64_t luid : {luid_, peerLuid_}) {
      // Setting writes a whole row, so the current one is read first and only the DAD count is
      // changed; MTU, forwarding and metric go back as they were.
      auto row = stack_->getIpInterfaceEntry(kAfInet6, luid);
      ASSERT_TRUE(row) << row.error().message();
      row->dadTransmits = 0;
      // An Error converts to true when it holds a failure, so ASSERT_FALSE is the check for
      // success here and in the tests below.
      ASSERT_FALSE(stack_->setIpInterfaceEntry(*row));
    }
  }

  OwnNetworkNamespace namespace_;
  // Goes before the namespace is left, joining the tasks of registrations a handler destroyed.
  std::unique_ptr<NetlinkIpStack> stack_;
  uint32_t index_ = 0;
  uint64_t luid_ = 0, peerLuid_ = 0;
};

TEST_F(NetlinkIpStackTest, InterfaceRowsReadBackAfterSet) {
  struct Case {
    uint16_t family;
    uint32_t mtu;
    bool automatic;
    uint32_t metric;
    bool forwarding;
  };
  // The cases build on each other on one link. IPv6 may not exceed the link's MTU or go below
  // 1280, so 1300 fits under the 1400 set just before it, and 1280 is the lower limit. A fixed
  // metric of 0 must read back as 0, not as automatic, while the 3 and 9 given with an automatic
  // metric must be dropped in favour of 25. Forwarding is switched on and later off for each
  // family.
  for (const Case& c :
       {Case{kAfInet, 1400, false, 7, true}, Case{kAfInet6, 1300, false, 0, true},
        Case{kAfInet, 1500, true, 3, false}, Case{kAfInet6, 1280, true, 9, false}}) {
    SCOPED_TRACE(std::to_string(c.family) + " mtu " + std::to_string(c.mtu));
    auto row = stack_->getIpInterfaceEntry(c.family, luid_);
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->interfaceIndex, index_);
    EXPECT_EQ(row->interfaceLuid, luid_);
    row->nlMtu = c.mtu;
    row->useAutomaticMetric = c.automatic;
    row->metric = c.metric;
    row->forwardingEnabled = c.forwarding;
    // These two settings exist for IPv6 only, and they are checked below against dad_transmits and
    // accept_ra.
    if (c.family == kAfInet6) {
      row->dadTransmits = 0;
      row->routerDiscoveryBehavior = 0;
    }
    ASSERT_FALSE(stack_->setIpInterfaceEntry(*row));
    auto back = stack_->getIpInterfaceEntry(c.family, luid_);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->nlMtu, c.mtu);
    EXPECT_EQ(back->useAutomaticMetric, c.automatic);
    EXPECT_EQ(back->metric, c.automatic ? NetlinkIpStack::kAutomaticMetric : c.metric);
    EXPECT_EQ(back->forwardingEnabled, c.forwarding);
    // Holds because the fixture raised both ends of the pair.
    EXPECT_TRUE(back->connected);
    // What the kernel itself holds: the link MTU for IPv4, the family's own for IPv6.
    const std::string conf =
        std::string("/proc/sys/net/") + (c.family == kAfInet ? "ipv4" : "ipv6") + "/conf/hl0/";
    if (c.family == kAfInet) {
      // For IPv4 the MTU belongs to the link, so the link's own row has to show the new value too.
      EXPECT_EQ(stack_->getIfEntry2(luid_)->mtu, c.mtu);
    } else {
      EXPECT_EQ(readNumber(conf + "mtu"), c.mtu);
      EXPECT_EQ(back->dadTransmits, 0u);
      EXPECT_EQ(readNumber(conf + "dad_transmits"), 0u);
      EXPECT_EQ(readNumber(conf + "accept_ra"), 0u);
    }
    EXPECT_EQ(readNumber(conf + "forwarding"), c.forwarding ? 1u : 0u);
  }
  // The metric is kept per family.
  auto v4 = stack_->getIpInterfaceEntry(kAfInet, luid_);
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->useAutomaticMetric);
}

TEST_F(NetlinkIpStackTest, MissingFamilyOrInterfaceIsNotFound) {
  {
    // The inner block closes the stream, so the setting has reached the kernel before the first
    // check. It takes IPv6 off this one link while IPv4 stays, which is why the next two lookups
    // differ.
    std::ofstream disable("/proc/sys/net/ipv6/conf/hl0/disable_ipv6");
    disable << "1\n";
  }
  EXPECT_EQ(stack_->getIpInterfaceEntry(kAfInet6, luid_).error().code(), win::kNotFound);
  EXPECT_TRUE(stack_->getIpInterfaceEntry(kAfInet, luid_));
  EXPECT_EQ(stack_->createUnicastIpAddressEntry({luid_, prefix("fd00:1::1", 64)}).code(),
            win::kNotFound);
  // The namespace is new and holds a handful of links, so index 4000 names none of them.
  const uint64_t unknown = luidOfInterface(if_type::kEthernet, 4000);
  EXPECT_EQ(stack_->getIpInterfaceEntry(kAfInet, unknown).error().code(), win::kNotFound);
  // The right index with the wrong type names no interface either.
  EXPECT_EQ(stack_->getIpInterfaceEntry(kAfInet, luidOfInterfaceIndex(index_)).error().code(),
            win::kNotFound);
}

TEST_F(NetlinkIpStackTest, AddressesAreAddedListedAndRemoved) {
  noDad();
  for (const IpPrefix& address : {prefix("10.20.0.2", 24), prefix("fd00:20::2", 64)}) {
    SCOPED_TRACE(address.text());
    const uint16_t family = address.address.isV4() ? kAfInet : kAfInet6;
    // Returns the LUIDs of the holders and not a plain yes or no, so one comparison proves both
    // that the address is on the expected link and that it is listed once.
    auto listed = [&] {
      auto table = stack_->getUnicastIpAddressTable(family);
      EXPECT_TRUE(table);
      std::vector<uint64_t> holders;
      // When the read fails, the expectation above has recorded it and the loop runs over an empty
      // list instead of dereferencing an error.
      for (const UnicastAddressRow& row : table ? *table : std::vector<UnicastAddressRow>{}) {
        if (row.address == address) holders.push_back(row.interfaceLuid);
      }
      return holders;
    };
    ASSERT_FALSE(stack_->createUnicastIpAddressEntry({luid_, address}));
    EXPECT_EQ(listed(), std::vector<uint64_t>{luid_});
    // The address is refused on the other link as well as on the one that holds it, so it has one
    // owner at a time.
    EXPECT_EQ(stack_->createUnicastIpAddressEntry({peerLuid_, address}).code(),
              win::kObjectAlreadyExists);
    EXPECT_EQ(stack_->createUnicastIpAddressEntry({luid_, address}).code(),
              win::kObjectAlreadyExists);
    // Deleting goes by the address: a row with another prefix length still names it.
    ASSERT_FALSE(stack_->deleteUnicastIpAddressEntry({luid_, {address.address, 32}}));
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(stack_->deleteUnicastIpAddressEntry({luid_, address}).code(), win::kNotFound);
  }
}

TEST_F(NetlinkIpStackTest, DefaultRoutePriorityFollowsRowAndInterfaceMetric) {
  noDad();
  struct Case {
    IpPrefix address;
    IpPrefix destination;
    IpAddress gateway;
    IpAddress probe;
  };
  // Each probe lies outside the prefix of the interface's address, so only the default route can
  // reach it. That is why the lookup fails before the route is added.
  for (const Case& c :
       {Case{prefix("10.30.0.2", 24), prefix("0.0.0.0", 0), ip("10.30.0.1"), ip("192.0.2.7")},
        Case{prefix("fd00:30::2", 64), prefix("::", 0), ip("fd00:30::1"), ip("2001:db8::7")}}) {
    SCOPED_TRACE(c.destination.text());
    const uint16_t family = c.address.address.isV4() ? kAfInet : kAfInet6;
    const int linuxFamily = family == kAfInet ? AF_INET : AF_INET6;
    EXPECT_EQ(stack_->getBestInterfaceEx(c.probe).error().code(), win::kNotFound);
    // The address must come before the route: it brings the on-link prefix through which the
    // kernel accepts the gateway as reachable.
    ASSERT_FALSE(stack_->createUnicastIpAddressEntry({luid_, c.address}));
    auto row = stack_->getIpInterfaceEntry(family, luid_);
    ASSERT_TRUE(row);
    row->useAutomaticMetric = false;
    row->metric = 5;
    ASSERT_FALSE(stack_->setIpInterfaceEntry(*row));

    // The index is left at 0 and the LUID alone names the interface; the listed row further down
    // must have the real index filled in.
    const RouteRow route{luid_, 0, c.destination, c.gateway, 3};
    ASSERT_FALSE(stack_->createIpForwardEntry2(route));
    // Base 1, row metric 3 and interface metric 5 make a kernel priority of 9.
    EXPECT_EQ(kernelPriority(linuxFamily, index_, c.destination),
              NetlinkIpStack::kPriorityBase + 3 + 5);
    EXPECT_EQ(stack_->createIpForwardEntry2(route).code(), win::kObjectAlreadyExists);
    auto table = stack_->getIpForwardTable2(family);
    ASSERT_TRUE(table);
    auto listed = std::find_if(table->begin(), table->end(), [&](const RouteRow& r) {
      return r.destination == c.destination && r.interfaceLuid == luid_;
    });
    ASSERT_NE(listed, table->end());
    EXPECT_EQ(listed->nextHop, c.gateway);
    // The way back from the kernel: 9 less the base 1 and the interface metric 5 is the 3 that was
    // asked for.
    EXPECT_EQ(listed->metric, 3u);
    EXPECT_EQ(listed->interfaceIndex, index_);

    // The kernel doesn't choose a tentative IPv6 address as source, so asking for the best route
    // too early could miss the expected one.
    ASSERT_TRUE(untilAddressesSettle(index_));
    auto best = stack_->getBestRoute2(0, 0, std::nullopt, c.probe, 0);
    ASSERT_TRUE(best) << best.error().message();
    EXPECT_EQ(best->route.destination, c.destination);
    EXPECT_EQ(best->route.nextHop, c.gateway);
    EXPECT_EQ(best->source, c.address.address);
    EXPECT_EQ(stack_->getBestInterfaceEx(c.probe).value(), index_);

    // An interface metric of 0, as the tunnel sets on its own, moves the route with it.
    row->metric = 0;
    ASSERT_FALSE(stack_->setIpInterfaceEntry(*row));
    // 1 + 3 + 0 = 4: the route moves from priority 9 although nobody wrote the route again.
    EXPECT_EQ(kernelPriority(linuxFamily, index_, c.destination),
              NetlinkIpStack::kPriorityBase + 3);

    // The row from before the move still names the route, since a row holds the route's own metric
    // and not the kernel priority.
    ASSERT_FALSE(stack_->deleteIpForwardEntry2(route));
    EXPECT_EQ(kernelPriority(linuxFamily, index_, c.destination), std::nullopt);
    EXPECT_EQ(stack_->deleteIpForwardEntry2(route).code(), win::kNotFound);
  }
}

TEST_F(NetlinkIpStackTest, AdaptersListTheirAddressesAndRows) {
  noDad();
  ASSERT_FALSE(stack_->createUnicastIpAddressEntry({luid_, prefix("10.40.0.2", 24)}));
  ASSERT_FALSE(stack_->createUnicastIpAddressEntry({luid_, prefix("fd00:40::2", 64)}));
  // Creates its adapter in the same namespace, so the stack sees a link it had no part in making.
  LinuxTun tuns;
  auto tun = tuns.createAdapter("hltun0", "", std::nullopt);
  ASSERT_TRUE(tun) << tun.error().message();

  std::vector<AdapterAddresses> adapters;
  uint32_t size = 0;
  // The first call offers no room and gets the needed size back in `size`; the second passes that
  // size on. No link or address may change in between, or the size could fall short.
  ASSERT_EQ(stack_->getAdaptersAddresses(kAfInet, 0, adapters, size), win::kBufferOverflow);
  ASSERT_GT(size, 0u);
  ASSERT_EQ(stack_->getAdaptersAddresses(kAfInet, 0, adapters, size), win::kSuccess);
  // Looks through `adapters` by reference at the time of the call, so it may be used only after
  // the second call has filled it.
  auto find = [&](uint64_t luid) {
    return std::find_if(adapters.begin(), adapters.end(),
                        [&](const AdapterAddresses& a) { return a.luid == luid; });
  };
  auto veth = find(luid_);
  ASSERT_NE(veth, adapters.end());
  EXPECT_EQ(veth->ifIndex, index_);
  EXPECT_EQ(veth->friendlyName, u"hl0");
  EXPECT_EQ(veth->ifType, if_type::kEthernet);
  EXPECT_EQ(veth->physicalAddress.size(), 6u);
  EXPECT_EQ(veth->operStatus, OperStatus::kUp);
  // Asked for IPv4 only.
  EXPECT_EQ(veth->unicastAddresses, std::vector<IpPrefix>{prefix("10.40.0.2", 24)});
  // The TUN adapter's LUID agrees with the one LinuxTun gives it; loopback is its own type.
  auto virtualAdapter = find((*tun)->luid());
  ASSERT_NE(virtualAdapter, adapters.end());
  EXPECT_EQ(virtualAdapter->ifType, if_type::kPropVirtual);
  // Loopback starts down in a new namespace, so this also shows that links which are not up are
  // listed.
  EXPECT_NE(find(luidOfInterface(if_type::kSoftwareLoopback, indexOf("lo"))), adapters.end());

  auto entry = stack_->getIfEntry2(luid_);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->interfaceIndex, index_);
  EXPECT_EQ(entry->alias, u"hl0");
  EXPECT_EQ(entry->mtu, 1500u);
  EXPECT_EQ(entry->operStatus, OperStatus::kUp);
  EXPECT_EQ(stack_->getIfEntry2((*tun)->luid())->alias, u"hltun0");
  // Nothing has brought the TUN adapter up since it was created.
  EXPECT_EQ(stack_->getIfEntry2((*tun)->luid())->operStatus, OperStatus::kDown);
  // An unknown link is kFileNotFound here, whereas getIpInterfaceEntry reports kNotFound; callers
  // have to tell the two apart.
  EXPECT_EQ(stack_->getIfEntry2(luidOfInterface(if_type::kEthernet, 4000)).error().code(),
            win::kFileNotFound);
}

TEST_F(NetlinkIpStackTest, RouteChangesArriveAsAddAndDelete) {
  Seen<RouteEvent> seen;
  // Registered before any change is made, so that the route's add can't be missed.
  auto registration = stack_->notifyRouteChange2(
      kAfInet,
      [&](const RouteRow* row, MibNotificationType type) {
        seen.add({row ? std::optional(*row) : std::nullopt, type});
      },
      true);
  ASSERT_TRUE(registration) << registration.error().message();
  // The initial notification stands for no particular route and so comes without a row.
  EXPECT_TRUE(seen.waitFor(
      [](const RouteEvent& e) { return !e.row && e.type == MibNotificationType::kInitial; }));
  // The address brings routes of its own, which can reach the handler too. The predicates below
  // therefore compare the destination.
  ASSERT_FALSE(stack_->createUnicastIpAddressEntry({luid_, prefix("10.50.0.2", 24)}));
  const RouteRow route{luid_, 0, prefix("198.51.100.0", 24), ip("10.50.0.1"), 4};
  ASSERT_FALSE(stack_->createIpForwardEntry2(route));
  auto matches = [&](MibNotificationType type) {
    // `type` is captured by value because the returned lambda outlives the call that made it;
    // `route` is a local of the test and may be referenced.
    return [&, type](const RouteEvent& e) {
      return e.type == type && e.row && e.row->destination == route.destination;
    };
  };
  auto added = seen.waitFor(matches(MibNotificationType::kAddInstance));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->row->interfaceLuid, luid_);
  EXPECT_EQ(added->row->interfaceIndex, index_);
  EXPECT_EQ(added->row->nextHop, route.nextHop);
  // With the automatic interface metric the kernel holds 1 + 4 + 25 = 30, and the notification
  // must turn that back into 4.
  EXPECT_EQ(added->row->metric, 4u);
  ASSERT_FALSE(stack_->deleteIpForwardEntry2(route));
  EXPECT_TRUE(seen.waitFor(matches(MibNotificationType::kDeleteInstance)));
}

TEST_F(NetlinkIpStackTest, InterfaceChangesArriveForNewChangedAndRemovedLinks) {
  Seen<InterfaceEvent> seen;
  // Unspecified family: this one registration has to deliver separate IPv4 and IPv6 rows for a
  // single link.
  auto registration = stack_->notifyIpInterfaceChange(
      kAfUnspec, [&](const IpInterfaceRow& row, MibNotificationType type) {
        seen.add({row, type});
      });
  ASSERT_TRUE(registration) << registration.error().message();
  auto added = addVeth("hl2", "hl3");
  ASSERT_TRUE(added) << added.error().message();
  // The index is known only after the link exists, when its events may have arrived already; Seen
  // keeps them until they are asked for.
  const uint64_t luid = luidOfInterface(if_type::kEthernet, *added);
  auto event = [&](MibNotificationType type, uint16_t family) {
    return [&, type, family](const InterfaceEvent& e) {
      return e.type == type && e.row.family == family && e.row.interfaceLuid == luid;
    };
  };
  EXPECT_TRUE(seen.waitFor(event(MibNotificationType::kAddInstance, kAfInet)));
  EXPECT_TRUE(seen.waitFor(event(MibNotificationType::kAddInstance, kAfInet6)));

  auto row = stack_->getIpInterfaceEntry(kAfInet6, luid);
  ASSERT_TRUE(row);
  row->useAutomaticMetric = false;
  row->metric = 9;
  ASSERT_FALSE(stack_->setIpInterfaceEntry(*row));
  // Linux has no interface metric, so the kernel has no message for this change and the stack must
  // raise it itself. The metric is part of the test because other parameter events for the same
  // link may come first.
  auto changed = seen.waitFor([&](const InterfaceEvent& e) {
    return event(MibNotificationType::kParameter, kAfInet6)(e) && e.row.metric == 9;
  });
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->row.useAutomaticMetric);

  ASSERT_FALSE(deleteLink(*added));
  EXPECT_TRUE(seen.waitFor(event(MibNotificationType::kDeleteInstance, kAfInet)));
}

TEST_F(NetlinkIpStackTest, InterfaceChangesLostToAFullBufferAreMadeUpFor) {
  // Created before the registration, so that its later removal is a change to something already
  // known.
  auto doomed = addVeth("hl4", "hl5");
  ASSERT_TRUE(doomed) << doomed.error().message();
  NetlinkIpStack tiny({}, 1);  // the smallest buffer the kernel grants
  Seen<InterfaceEvent> seen;
  Gate gate;
  // The event is recorded before the handler blocks, so the one that closes the gate is kept as
  // well.
  auto registration = tiny.notifyIpInterfaceChange(
      kAfInet, [&](const IpInterfaceRow& row, MibNotificationType type) {
        seen.add({row, type});
        gate.holdFirst();
      });
  ASSERT_TRUE(registration) << registration.error().message();
  OpenOnExit opener{gate};
  const uint32_t peer = indexOf("hl1");
  auto flood = [&] {
    // Alternates between 1400 and 1401, since setting the MTU a link already has changes nothing
    // and sends no message.
    for (uint32_t i = 0; i < 100; ++i) ASSERT_FALSE(setMtu(peer, 1400 + i % 2));
  };
  flood();
  // The second flood may start only when the handler is known to be stuck; otherwise it could
  // drain the messages as fast as they come and nothing would be lost.
  ASSERT_TRUE(gate.waitHeld());
  flood();  // the buffer has run over: what follows is lost
  ASSERT_FALSE(deleteLink(*doomed));
  auto added = addVeth("hl2", "hl3");
  ASSERT_TRUE(added) << added.error().message();
  gate.open();
  const uint64_t addedLuid = luidOfInterface(if_type::kEthernet, *added);
  const uint64_t doomedLuid = luidOfInterface(if_type::kEthernet, *doomed);
  // The messages for these two links were dropped, so both events have to be worked out from the
  // kernel's tables once the gate is open.
  EXPECT_TRUE(seen.waitFor([&](const InterfaceEvent& e) {
    return e.type == MibNotificationType::kAddInstance && e.row.interfaceLuid == addedLuid;
  }));
  EXPECT_TRUE(seen.waitFor([&](const InterfaceEvent& e) {
    return e.type == MibNotificationType::kDeleteInstance && e.row.interfaceLuid == doomedLuid;
  }));
}

TEST_F(NetlinkIpStackTest, RouteChangesLostToAFullBufferAreMadeUpFor) {
  ASSERT_FALSE(stack_->createUnicastIpAddressEntry({luid_, prefix("10.50.0.2", 24)}));
  const RouteRow doomed{luid_, 0, prefix("198.51.100.0", 24), ip("10.50.0.1"), 4};
  // Added through the fixture's stack before the second one exists, so the watcher meets it as a
  // route that was already there.
  ASSERT_FALSE(stack_->createIpForwardEntry2(doomed));
  NetlinkIpStack tiny({}, 1);
  Seen<RouteEvent> seen;
  Gate gate;
  // No initial notification is asked for, so the call that closes the gate comes from a real route
  // change.
  auto registration = tiny.notifyRouteChange2(
      kAfInet,
      [&](const RouteRow* row, MibNotificationType type) {
        seen.add({row ? std::optional(*row) : std::nullopt, type});
        gate.holdFirst();
      },
      false);
  ASSERT_TRUE(registration) << registration.error().message();
  OpenOnExit opener{gate};
  auto flood = [&] {
    for (uint8_t i = 0; i < 50; ++i) {
      const RouteRow route{luid_, 0, {IpAddress::v4({10, 70, i, 0}), 24}, ip("10.50.0.1"), 1};
      ASSERT_FALSE(stack_->createIpForwardEntry2(route));
      ASSERT_FALSE(stack_->deleteIpForwardEntry2(route));
    }
  };
  flood();
  ASSERT_TRUE(gate.waitHeld());
  flood();  // the buffer has run over: what follows is lost
  ASSERT_FALSE(stack_->deleteIpForwardEntry2(doomed));
  const RouteRow added{luid_, 0, prefix("192.0.2.0", 24), ip("10.50.0.1"), 7};
  ASSERT_FALSE(stack_->createIpForwardEntry2(added));
  gate.open();
  auto event = [&](MibNotificationType type, const RouteRow& route) {
    return [&, type](const RouteEvent& e) {
      return e.type == type && e.row && e.row->destination == route.destination;
    };
  };
  auto found = seen.waitFor(event(MibNotificationType::kAddInstance, added));
  ASSERT_TRUE(found);
  // The route was written by one stack and is read by another. Both count the interface as
  // automatic, so the priority 1 + 7 + 25 = 33 comes back as metric 7.
  EXPECT_EQ(found->row->metric, 7u);
  EXPECT_TRUE(seen.waitFor(event(MibNotificationType::kDeleteInstance, doomed)));
}

TEST_F(NetlinkIpStackTest, RegistrationDestroyedWhileNotificationsFlow) {
  ASSERT_FALSE(stack_->createUnicastIpAddressEntry({luid_, prefix("10.60.0.2", 24)}));
  // Atomic because the handler writes them on its own thread while the test reads them.
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  auto registration = stack_->notifyRouteChange2(
      kAfInet,
      [&](const RouteRow*, MibNotificationType) {
        inside = true;
        ++calls;
        // Yielding between the two writes widens the time in which the registration's destruction
        // can meet a running call.
        std::this_thread::yield();
        inside = false;
      },
      false);
  ASSERT_TRUE(registration);
  // Stops and joins on every way out of the test.
  std::jthread flapper([&](std::stop_token stop) {
    const RouteRow route{luid_, 0, prefix("203.0.113.0", 24), ip("10.60.0.1"), 1};
    while (!stop.stop_requested()) {
      (void)stack_->createIpForwardEntry2(route);
      (void)stack_->deleteIpForwardEntry2(route);
    }
  });
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (calls < 20 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  // Proves that notifications are flowing, so the destruction below happens under load and not on
  // an idle registration.
  ASSERT_GE(calls, 20) << "route changes did not reach the handler";
  // Resets the unique_ptr inside the Result, which destroys the registration. It must wait for a
  // call in progress, and the two lines after it rely on that.
  registration->reset();
  const int atDestruction = calls;
  EXPECT_FALSE(inside);
  // Let the flapper raise more changes through a registration that is still there.
  Seen<int> later;
  // Without a witness an unchanged count would prove little: its event shows that routes kept
  // changing after the first registration was gone.
  auto witness = stack_->notifyRouteChange2(
      kAfInet, [&](const RouteRow*, MibNotificationType) { later.add(1); }, false);
  ASSERT_TRUE(witness);
  EXPECT_TRUE(later.waitFor([](int) { return true; }));
  flapper.request_stop();
  flapper.join();
  EXPECT_EQ(calls, atDestruction);
}

TEST_F(NetlinkIpStackTest, RegistrationDestroyedFromItsOwnHandler) {
  std::unique_ptr<ChangeRegistration> self;
  std::mutex selfMutex;
  Seen<int> destroyed;
  std::atomic<int> calls{0};
  {
    // The initial notification may arrive before `self` is assigned. Holding the mutex across both
    // steps makes the handler wait; otherwise it would move out an empty pointer and destroy
    // nothing.
    std::lock_guard lock(selfMutex);
    auto registration = stack_->notifyRouteChange2(
        kAfUnspec,
        [&](const RouteRow*, MibNotificationType) {
          ++calls;
          std::unique_ptr<ChangeRegistration> doomed;
          {
            std::lock_guard lock(selfMutex);
            // Only the move happens under the lock; the registration is destroyed after the lock
            // is released.
            doomed = std::move(self);
          }
          doomed.reset();  // returns at once: must not wait for this very call
          // The call carries on after its registration is gone and still uses its captures, so the
          // handler has to stay alive until it returns.
          destroyed.add(calls);
        },
        true);
    ASSERT_TRUE(registration);
    self = std::move(*registration);
  }
  // Waits before taking the mutex, as the handler needs that mutex to get this far.
  EXPECT_TRUE(destroyed.waitFor([](int) { return true; }));
  std::lock_guard lock(selfMutex);
  EXPECT_EQ(self, nullptr);
  // Just the initial notification was delivered.
  EXPECT_EQ(calls, 1);
}

TEST_F(NetlinkIpStackTest, DnsWithoutResolvedSaysPerInterfaceDnsIsUnavailable) {
  struct stat status {};
  // A network namespace separates no files, so this directory is the host's, and a running
  // resolver there would be reached for real.
  if (stat("/run/systemd/resolve", &status) == 0) {
    GTEST_SKIP() << "systemd-resolved runs here; its per-link settings are not for a test";
  }
  Error error = stack_->setInterfaceDnsSettings(luid_, kAfInet, "10.0.0.53", "example.net");
  ASSERT_TRUE(error);
  EXPECT_NE(error.message().find("per-interface DNS is unavailable"), std::string::npos);
  EXPECT_NE(stack_->setDnsServersThroughNetsh(luid_, kAfInet6, {ip("fd00::53")})
                .message()
                .find("per-interface DNS is unavailable"),
            std::string::npos);
  // A domain alone is something to set as well, so it fails just like servers or a search list do.
  EXPECT_TRUE(stack_->setInterfaceDomain(luid_, "example.net"));
  // Nothing to set needs no resolver.
  EXPECT_FALSE(stack_->setInterfaceDnsSettings(luid_, kAfInet, "", ""));
  EXPECT_FALSE(stack_->setInterfaceDomain(luid_, ""));
  // Text that would reach resolvectl's argv is checked first.
  EXPECT_EQ(stack_->setInterfaceDnsSettings(luid_, kAfInet, "fd00::53", "").code(),
            win::kInvalidParameter);
  EXPECT_EQ(stack_->setInterfaceDnsSettings(luid_, kAfInet, "", "--help").code(),
            win::kInvalidParameter);
  // Having nothing to set excuses a missing resolver but not a missing interface.
  EXPECT_EQ(stack_->setInterfaceDnsSettings(luidOfInterface(6, 4000), kAfInet, "", "").code(),
            win::kNotFound);
  // With somebody to tell, the missing resolver is a warning and the call succeeds.
  std::vector<std::string> warnings;
  NetlinkIpStack warned([&](const std::string& warning) { warnings.push_back(warning); });
  EXPECT_FALSE(warned.setInterfaceDnsSettings(luid_, kAfInet, "10.0.0.53", "example.net"));
  // Servers and search domain of one call share a single warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Warning: per-interface DNS is unavailable"), std::string::npos);
}

}  // namespace
}  // namespace hl
