/*
 * Maps a packet's protocol, addresses and ports to the process that owns the socket. A query
 * passes from owner_lookup, which builds a family's tables on first need, through the thread's
 * kept answer and the map to a full refresh from the system, and ends at the SYSTEM entry if that
 * finds nothing either. A generation number ties each kept answer to the state of the map it came
 * from.
 */
#include "app/wardhook/owner_lookup.h"

#include <new>

#include "base/per_thread.h"
#include "platform/iphelper.h"

namespace hl::wardhook {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
const owner_ref kNone;  // the answer for other protocols

char16_t ascii_lower_unit(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

bool is_separator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

// The tables store ports as they travel: two bytes in network order.
uint16_t host_order(uint16_t stored) {
  // Reading byte by byte gives the same result on any machine: stored bytes 0x01 0xBB become 1 <<
  // 8 | 0xBB = 443.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&stored);
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

template <size_t N>
std::array<uint8_t, N> first_bytes(const std::array<uint8_t, 16>& bytes) {
  std::array<uint8_t, N> out;
  std::copy(bytes.begin(), bytes.begin() + N, out.begin());
  return out;
}

// Fetches a whole table into the kept buffer; it and its size only grow. 0 or the error.
template <class Row, class Fetch>
uint32_t fetch_table(std::vector<Row>& rows, uint32_t& size, Fetch fetch) {
  // The fetch writes the size it needs into its argument, so it gets a copy and the kept size
  // still describes the buffer.
  uint32_t asked = size;
  uint32_t result = fetch(rows, asked);
  while (result == kErrorInsufficientBuffer) {
    // Zero would repeat the same request forever, and doubling anything above half the range would
    // wrap around.
    if (asked == 0 || asked > UINT32_MAX / 2) return result;  // an answer we cannot follow
    // Doubling leaves room for connections opened between the two calls: an answer of 1000 bytes
    // makes the next request 2000.
    size = asked * 2;
    // Frees the old buffer before the larger one is allocated, so the two never exist together;
    // the old rows are not needed.
    rows = std::vector<Row>();
    // The extra row makes up for the division rounding down, so the capacity covers at least
    // `size` bytes.
    rows.reserve(size / sizeof(Row) + 1);
    asked = size;
    result = fetch(rows, asked);
  }
  return result;
}

// The owner of one row, or none when it cannot be read.
template <class Query>
owner_ref read_owner(uint32_t pid, Query query) {
  uint32_t size = 0;
  // The first call passes no buffer and only asks for the size; any result but "buffer too small"
  // means there is no owner to read.
  if (query(nullptr, size) != kErrorInsufficientBuffer) return nullptr;
  OwnerModuleBasicInfo info;  // the zeroed buffer of the asked size
  if (query(&info, size) != 0 || !info.moduleName || !info.modulePath) return nullptr;
  return std::make_shared<const connection_owner>(
      connection_owner{pid, std::move(*info.moduleName), std::move(*info.modulePath)});
}

}  // namespace

bool is_our_app(const connection_owner& owner, std::u16string_view our_apps_path) {
  // Until the application names its folder nothing is ours: an empty folder would let every
  // process, SYSTEM included, through the kill switch and past the tunnel.
  if (our_apps_path.empty()) return false;
  const std::u16string& path = owner.module_path;
  const size_t n = our_apps_path.size();
  if (path.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    // Only the path is folded here, so a folder passed with capital A to Z would never match.
    if (ascii_lower_unit(path[i]) != our_apps_path[i]) return false;
  }
  // For "c:\apps\vpn" n is 11: "C:\Apps\Vpn\a.exe" has a separator at index 11 and matches, while
  // a path of exactly 11 units names the folder itself and does not.
  return is_separator(our_apps_path.back()) || (path.size() > n && is_separator(path[n]));
}

template <size_t N>
owner_tables<N>::owner_tables(OwnerModuleTables& port, uint16_t family)
    : port_(port),
      family_(family),
      system_owner_(std::make_shared<const connection_owner>(
          connection_owner{0, u"SYSTEM", u"SYSTEM"})) {
  // Both refreshes expect their lock to be held, so the constructor takes them too.
  std::scoped_lock tcp(tcp_lock_);
  refresh_tcp();
  std::scoped_lock udp(udp_lock_);
  refresh_udp();
}

template <size_t N>
const owner_ref& owner_tables<N>::find_owner(uint8_t protocol, const address& source,
                                             const address& destination, uint16_t source_port,
                                             uint16_t destination_port) {
  if (protocol == kTcp) return find_tcp({source, source_port, destination, destination_port});
  if (protocol == kUdp) return find_udp({source, source_port});
  return kNone;
}

namespace {

// Every change of any map takes the next value.
std::atomic<uint64_t> next_generation{1};

}  // namespace

template <size_t N>
void owner_tables<N>::changed(std::atomic<uint64_t>& generation) {
  // Relaxed order is enough for drawing the number, since the atomic increment alone gives each
  // caller a different one.
  generation.store(next_generation.fetch_add(1, std::memory_order_relaxed),
                   std::memory_order_release);
}

template <size_t N>
const owner_ref& owner_tables<N>::find_tcp(const tcp_key& key) {
  // One slot per thread, shared by all tables of this address size, which is why the answer also
  // records its `tables`.
  static PerThread<last_answer<tcp_key>> answers;
  last_answer<tcp_key>& last = answers.get();
  // Read before the lookup: a change during it makes the answer kept here stale at once.
  const uint64_t generation = tcp_generation_.load(std::memory_order_acquire);
  if (last.tables == this && last.generation == generation && last.key == key) return last.owner;
  owner_ref owner = look_up_tcp(key);
  // After a miss the kept generation is already old. If it was 1, the refresh and the SYSTEM
  // insertion move the map to, say, 3 and 4; the next packet finds 4, reads the map once more and
  // keeps 4, and the one after that needs no lock.
  last = {this, generation, key, std::move(owner)};
  return last.owner;
}

template <size_t N>
const owner_ref& owner_tables<N>::find_udp(const udp_key& key) {
  static PerThread<last_answer<udp_key>> answers;
  last_answer<udp_key>& last = answers.get();
  const uint64_t generation = udp_generation_.load(std::memory_order_acquire);
  if (last.tables == this && last.generation == generation && last.key == key) return last.owner;
  owner_ref owner = look_up_udp(key);
  last = {this, generation, key, std::move(owner)};
  return last.owner;
}

template <size_t N>
owner_ref owner_tables<N>::look_up_tcp(const tcp_key& key) {
  // Copies the shared pointer while the lock is held, so the owner outlives a refresh that clears
  // the map.
  auto hit = [&]() -> owner_ref {
    std::shared_lock lock(tcp_lock_);
    auto it = tcp_map_.find(key);
    return it == tcp_map_.end() ? nullptr : it->second;
  };
  if (owner_ref owner = hit()) return owner;
  {
    std::unique_lock lock(tcp_lock_);
    refresh_tcp();
  }
  // The refresh reports nothing back; a second search tells whether it brought this connection.
  if (owner_ref owner = hit()) return owner;
  std::unique_lock lock(tcp_lock_);
  try {
    tcp_map_.insert_or_assign(key, system_owner_);
    // An insertion counts as a change too, so every thread's kept answer for this map goes stale
    // and costs one more map search.
    changed(tcp_generation_);
  } catch (const std::bad_alloc&) {
    // Unremembered: the connection's next packet refreshes again.
  }
  return system_owner_;
}

template <size_t N>
owner_ref owner_tables<N>::udp_hit(const udp_key& key) const {
  // The exact address goes first, so a socket bound to it wins over a wildcard one on the same
  // port. A SYSTEM entry remembered for that address likewise hides the wildcard socket until the
  // next refresh.
  auto it = udp_map_.find(key);
  if (it != udp_map_.end()) return it->second;
  it = udp_map_.find({address{}, key.local_port});  // a socket bound to every local address
  return it == udp_map_.end() ? nullptr : it->second;
}

template <size_t N>
owner_ref owner_tables<N>::look_up_udp(const udp_key& key) {
  auto hit = [&]() -> owner_ref {
    std::shared_lock lock(udp_lock_);
    return udp_hit(key);
  };
  if (owner_ref owner = hit()) return owner;
  {
    std::unique_lock lock(udp_lock_);
    refresh_udp();
  }
  // Wildcard matches count here as well, so SYSTEM is stored only when neither form of the key is
  // present.
  if (owner_ref owner = hit()) return owner;
  std::unique_lock lock(udp_lock_);
  try {
    udp_map_.insert_or_assign(key, system_owner_);
    changed(udp_generation_);
  } catch (const std::bad_alloc&) {
  }
  return system_owner_;
}

template <size_t N>
void owner_tables<N>::refresh_tcp() {
  changed(tcp_generation_);
  // Cleared before the fetch: if that fails, the map stays empty and lookups fall to SYSTEM
  // instead of to owners from an older table.
  tcp_map_.clear();
  try {
    const uint32_t result = fetch_table(tcp_rows_, tcp_size_, [&](auto& rows, uint32_t& size) {
      return port_.getExtendedTcpTable(family_, rows, size);
    });
    if (result != 0) return;
    for (const TcpOwnerModuleRow& row : tcp_rows_) {
      owner_ref owner = read_owner(row.owningPid, [&](OwnerModuleBasicInfo* info, uint32_t& size) {
        return port_.getOwnerModuleFromTcpEntry(family_, row, info, size);
      });
      // A row without a readable owner is left out, so a lookup of it misses and ends as SYSTEM.
      if (!owner) continue;
      tcp_map_.insert_or_assign(tcp_key{first_bytes<N>(row.localAddress), host_order(row.localPort),
                                        first_bytes<N>(row.remoteAddress),
                                        host_order(row.remotePort)},
                                std::move(owner));
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: keep the rows stored so far.
  }
}

template <size_t N>
void owner_tables<N>::refresh_udp() {
  changed(udp_generation_);
  udp_map_.clear();
  try {
    const uint32_t result = fetch_table(udp_rows_, udp_size_, [&](auto& rows, uint32_t& size) {
      return port_.getExtendedUdpTable(family_, rows, size);
    });
    if (result != 0) return;
    for (const UdpOwnerModuleRow& row : udp_rows_) {
      owner_ref owner = read_owner(row.owningPid, [&](OwnerModuleBasicInfo* info, uint32_t& size) {
        return port_.getOwnerModuleFromUdpEntry(family_, row, info, size);
      });
      if (!owner) continue;
      // When several rows share an address and port, the last one in the table wins.
      udp_map_.insert_or_assign(udp_key{first_bytes<N>(row.localAddress), host_order(row.localPort)},
                                std::move(owner));
    }
  } catch (const std::bad_alloc&) {
  }
}

// The member bodies are visible only here, so both address sizes must be instantiated here for
// other sources to link.
template class owner_tables<4>;
template class owner_tables<16>;

const owner_ref& owner_lookup::find_owner_v4(uint8_t protocol, const std::array<uint8_t, 4>& source,
                                             const std::array<uint8_t, 4>& destination,
                                             uint16_t source_port, uint16_t destination_port) {
  // Checked before the tables are created, so traffic of other protocols never causes a fetch.
  if (protocol != kTcp && protocol != kUdp) return kNone;
  // Threads arriving together wait for one creation; if it throws, the flag stays unset and the
  // next lookup tries again.
  std::call_once(v4_once_, [&] { v4_ = std::make_unique<owner_tables<4>>(port_, kAfInet); });
  return v4_->find_owner(protocol, source, destination, source_port, destination_port);
}

const owner_ref& owner_lookup::find_owner_v6(uint8_t protocol,
                                             const std::array<uint8_t, 16>& source,
                                             const std::array<uint8_t, 16>& destination,
                                             uint16_t source_port, uint16_t destination_port) {
  if (protocol != kTcp && protocol != kUdp) return kNone;
  std::call_once(v6_once_, [&] { v6_ = std::make_unique<owner_tables<16>>(port_, kAfInet6); });
  return v6_->find_owner(protocol, source, destination, source_port, destination_port);
}

}  // namespace hl::wardhook
