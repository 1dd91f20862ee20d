// Which process owns a TCP connection or UDP endpoint, answered from the system's owner-module
// tables. Per family, a TCP and a UDP map are filled from those tables and refreshed only when a
// lookup misses; a connection whose owner cannot be read is remembered as `system_owner`, so that
// its further packets cost no refresh. Runs on the packet threads; no thread of its own. Each
// packet thread keeps its last answer per map and gives it again, without the map's lock, for
// the same connection until the map changes: packets of one flow come in runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/wardhook/fnv1a.h"
#include "base/shared_mutex.h"
#include "platform/owner_tables.h"

namespace hl::wardhook {

struct connection_owner {
  uint32_t process_id = 0;
  std::u16string module_name;
  std::u16string module_path;
};

using owner_ref = std::shared_ptr<const connection_owner>;

// True when the owner's module lies in the folder `our_apps_path` (stored lower-cased, ASCII
// letters only): its path starts with the folder, ASCII letters compared without case, and goes
// on with a path separator right after it unless the folder already ends in one. A plain prefix
// would let "c:\apps\vpnx\evil.exe" pass for the folder "c:\apps\vpn". An empty folder (not set
// yet) matches no owner.
bool is_our_app(const connection_owner& owner, std::u16string_view our_apps_path);

// The maps of one address family; `N` is its address size (4 or 16).
template <size_t N>
class owner_tables {
 public:
  using address = std::array<uint8_t, N>;

  // Fills both maps (TCP, then UDP).
  owner_tables(OwnerModuleTables& port, uint16_t family);

  // Protocol 6 or 17: the owner, `system_owner` at worst. Any other protocol: none. Ports in
  // host order; the local side is the source. The reference is the calling thread's and stays
  // valid until its next lookup of this family; copy it to keep the owner longer.
  const owner_ref& find_owner(uint8_t protocol, const address& source, const address& destination,
                              uint16_t source_port, uint16_t destination_port);

  const owner_ref& system_owner() const { return system_owner_; }

 private:
  struct tcp_key {
    address local;
    uint16_t local_port;
    address remote;
    uint16_t remote_port;
    friend bool operator==(const tcp_key&, const tcp_key&) = default;
    struct hash {
      size_t operator()(const tcp_key& k) const {
        return fnv1a().add(k.local).add(k.local_port).add(k.remote).add(k.remote_port).value();
      }
    };
  };
  struct udp_key {
    address local;
    uint16_t local_port;
    friend bool operator==(const udp_key&, const udp_key&) = default;
    struct hash {
      size_t operator()(const udp_key& k) const {
        return fnv1a().add(k.local).add(k.local_port).value();
      }
    };
  };

  // The calling thread's last answer of a map, good while the map has not changed since.
  template <class Key>
  struct last_answer {
    const owner_tables* tables = nullptr;
    uint64_t generation = 0;
    Key key{};
    owner_ref owner;
  };

  const owner_ref& find_tcp(const tcp_key& key);
  const owner_ref& find_udp(const udp_key& key);
  owner_ref look_up_tcp(const tcp_key& key);
  owner_ref look_up_udp(const udp_key& key);
  // Marks a map changed; caller holds its lock exclusive.
  static void changed(std::atomic<uint64_t>& generation);
  owner_ref udp_hit(const udp_key& key) const;  // caller holds udp_lock_ shared
  void refresh_tcp();  // caller holds tcp_lock_ exclusive
  void refresh_udp();  // caller holds udp_lock_ exclusive

  OwnerModuleTables& port_;
  const uint16_t family_;
  const owner_ref system_owner_;

  // Drawn from one process-wide counter at every change of a map, so that no two maps of any
  // two tables ever share a value: a thread's last answer is good while its value is current.
  std::atomic<uint64_t> tcp_generation_{0};
  std::atomic<uint64_t> udp_generation_{0};

  SharedMutex tcp_lock_;  // guards tcp_map_ and the TCP table buffer
  std::unordered_map<tcp_key, owner_ref, typename tcp_key::hash> tcp_map_;
  std::vector<TcpOwnerModuleRow> tcp_rows_;  // the table buffer: reused, only grows
  uint32_t tcp_size_ = 0;                    // its size in bytes

  SharedMutex udp_lock_;  // guards udp_map_ and the UDP table buffer
  std::unordered_map<udp_key, owner_ref, typename udp_key::hash> udp_map_;
  std::vector<UdpOwnerModuleRow> udp_rows_;
  uint32_t udp_size_ = 0;
};

// Both families' tables, each created by its family's first lookup.
class owner_lookup {
 public:
  explicit owner_lookup(OwnerModuleTables& port) : port_(port) {}

  // As owner_tables::find_owner: the reference lasts until the thread's next lookup.
  const owner_ref& find_owner_v4(uint8_t protocol, const std::array<uint8_t, 4>& source,
                                 const std::array<uint8_t, 4>& destination, uint16_t source_port,
                                 uint16_t destination_port);
  const owner_ref& find_owner_v6(uint8_t protocol, const std::array<uint8_t, 16>& source,
                                 const std::array<uint8_t, 16>& destination, uint16_t source_port,
                                 uint16_t destination_port);

 private:
  OwnerModuleTables& port_;
  std::once_flag v4_once_;
  std::once_flag v6_once_;
  std::unique_ptr<owner_tables<4>> v4_;  // written once, under v4_once_
  std::unique_ptr<owner_tables<16>> v6_;
};

}  // namespace hl::wardhook
