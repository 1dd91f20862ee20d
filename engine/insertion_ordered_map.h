// A map that remembers insertion order: lookup, insertion and removal in O(log n) and iteration
// in the order entries were first inserted. Peers and their allowed IPs are reported in the
// order they were configured, and a hostile request of many lines must not cost O(n^2).
#pragma once

#include <cstdint>
#include <map>
#include <utility>

namespace hl::engine {

template <class Key, class Value, class Less = std::less<Key>>
class InsertionOrderedMap {
 public:
  Value* find(const Key& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }
  const Value* find(const Key& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }

  // The existing entry, or a new default one at the end of the order.
  Value& findOrAppend(const Key& key) {
    auto [it, added] = entries_.try_emplace(key);
    if (added) {
      it->second.sequence = nextSequence_++;
      order_.emplace(it->second.sequence, key);
    }
    return it->second.value;
  }

  bool erase(const Key& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    order_.erase(it->second.sequence);
    entries_.erase(it);
    return true;
  }

  void clear() {
    entries_.clear();
    order_.clear();
  }

  // Calls fn(key, value) in insertion order; fn must not insert or erase.
  template <class Fn>
  void forEach(Fn&& fn) const {
    for (const auto& [sequence, key] : order_) fn(key, entries_.find(key)->second.value);
  }
  template <class Fn>
  void forEach(Fn&& fn) {
    for (const auto& [sequence, key] : order_) fn(key, entries_.find(key)->second.value);
  }

 private:
  struct Entry {
    uint64_t sequence = 0;
    Value value{};
  };
  std::map<Key, Entry, Less> entries_;
  std::map<uint64_t, Key> order_;
  uint64_t nextSequence_ = 0;
};

}  // namespace hl::engine
