// Longest-prefix match from IP addresses to peers, one path-compressed binary trie per family:
// a node stands for a prefix of the table or for one where two of them part, and its children
// branch on the first bit after it, so a lookup visits only such nodes. Built whole from the
// configuration and then only read, so lookups need no allocation.
#pragma once

#include <array>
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
  using Bits = std::array<uint8_t, 16>;
  struct Node {
    Bits bits{};       // the prefix, its bits past `length` clear
    unsigned length = 0;
    uint32_t child[2] = {0, 0};  // 0: none (the root is never a child)
    std::optional<Value> value;
  };
  std::vector<Node>& trie(size_t size) { return size == 4 ? v4_ : v6_; }
  const std::vector<Node>& trie(size_t size) const { return size == 4 ? v4_ : v6_; }
  // A node for the first `length` bits of `bits`, appended to `nodes`; its index.
  static uint32_t append(std::vector<Node>& nodes, const Bits& bits, unsigned length);

  std::vector<Node> v4_{Node{}};
  std::vector<Node> v6_{Node{}};
};

}  // namespace hl::engine::dataplane
