// Longest-prefix match from IP addresses to peers, one binary trie per family. Built whole from
// the configuration and then only read, so lookups need no allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/ip.h"

namespace hl::engine::dataplane {

class PrefixTable {
 public:
  using Value = uint32_t;

  // A later insert of the same prefix replaces the value.
  void insert(const IpPrefix& prefix, Value value);
  void clear();
  // The value of the longest prefix holding `address` (`size` bytes: 4 or 16).
  std::optional<Value> lookup(const uint8_t* address, size_t size) const;

 private:
  struct Node {
    uint32_t child[2] = {0, 0};  // 0: none (the root is never a child)
    std::optional<Value> value;
  };
  std::vector<Node>& trie(size_t size) { return size == 4 ? v4_ : v6_; }
  const std::vector<Node>& trie(size_t size) const { return size == 4 ? v4_ : v6_; }

  std::vector<Node> v4_{Node{}};
  std::vector<Node> v6_{Node{}};
};

}  // namespace hl::engine::dataplane
