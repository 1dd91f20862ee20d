// Remembered routed connections and fragment ports, aged out by the tracker's own thread. The
// controller creates and replaces the tracker; packet callbacks use the current one.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/wardhook/fnv1a.h"
#include "base/clock.h"

namespace hl::wardhook {

struct fragment_key {
  uint32_t source;
  uint16_t protocol;
  uint32_t destination;
  uint16_t identification;
  friend bool operator==(const fragment_key&, const fragment_key&) = default;
  struct hash {
    size_t operator()(const fragment_key& k) const {
      return fnv1a().add(k.source).add(k.protocol).add(k.destination).add(k.identification).value();
    }
  };
};

// IPv6 datagrams are told apart by source, destination and the Fragment header's identification.
struct fragment_key_v6 {
  std::array<uint8_t, 16> source;
  std::array<uint8_t, 16> destination;
  uint32_t identification;
  friend bool operator==(const fragment_key_v6&, const fragment_key_v6&) = default;
  struct hash {
    size_t operator()(const fragment_key_v6& k) const {
      return fnv1a().add(k.source).add(k.destination).add(k.identification).value();
    }
  };
};

struct fragment_entry {
  int64_t first_seen;
  uint16_t src_port;
  uint16_t dst_port;
};

template <class Address>
struct route_key {
  Address local;
  uint16_t local_port;
  Address remote;
  uint16_t remote_port;
  friend bool operator==(const route_key&, const route_key&) = default;
  struct hash {
    size_t operator()(const route_key& k) const {
      return fnv1a().add(k.local).add(k.local_port).add(k.remote).add(k.remote_port).value();
    }
  };
};

using route_key_v4 = route_key<uint32_t>;
using route_key_v6 = route_key<std::array<uint8_t, 16>>;

// A hash map with the mutex that guards it.
template <class Key, class Value>
struct locked_table {
  std::mutex mutex;
  std::unordered_map<Key, Value, typename Key::hash> entries;
};

class connection_tracker {
 public:
  static constexpr std::chrono::seconds kFragmentAge{40};
  static constexpr std::chrono::seconds kRouteAge{150};
  static constexpr std::chrono::seconds kSweepInterval{10};
  static constexpr std::chrono::milliseconds kIdleStep{200};

  // Starts the expiry thread; throws std::system_error when it cannot.
  explicit connection_tracker(Clock& clock);
  // Stops and joins the expiry thread.
  ~connection_tracker();
  // Ends ageing: stops and joins the expiry thread, leaving the tables to whoever still holds
  // the tracker. Idempotent; called by the controller when it replaces the tracker.
  void stop();
  connection_tracker(const connection_tracker&) = delete;
  connection_tracker& operator=(const connection_tracker&) = delete;

  int64_t now_ns() const { return clock_.now().count(); }

  // Sweeps finished so far, and a wait for the n-th: lets tests step ageing with the clock.
  uint64_t sweeps() const;
  void await_sweeps(uint64_t count) const;

  locked_table<fragment_key, fragment_entry> fragment_table;
  locked_table<fragment_key_v6, fragment_entry> fragment_table_v6;  // same age limit
  locked_table<route_key_v4, int64_t> route_table_v4;  // value: last_seen
  locked_table<route_key_v6, int64_t> route_table_v6;

 private:
  void expire(std::stop_token stop, int64_t last);
  // Ages out each table in turn; returns the clock reading taken for the last one.
  int64_t sweep();

  Clock& clock_;
  mutable std::mutex sweeps_mutex_;  // guards sweeps_
  mutable std::condition_variable sweeps_changed_;
  uint64_t sweeps_ = 0;
  std::jthread expiry_;  // last: started once the tables exist
};

}  // namespace hl::wardhook
