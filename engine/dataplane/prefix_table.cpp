#include "engine/dataplane/prefix_table.h"

#include <algorithm>
#include <bit>

namespace hl::engine::dataplane {
namespace {

// Bit 0 is the top bit of the first byte: for a first byte of 10 (00001010), index 4 gives 1.
int bitAt(const uint8_t* address, unsigned index) {
  return (address[index / 8] >> (7 - index % 8)) & 1;
}

// How many leading bits `a` and `b` share, up to `limit`.
unsigned commonLength(const uint8_t* a, const uint8_t* b, unsigned limit) {
  for (unsigned byte = 0; byte * 8 < limit; ++byte) {
    if (const uint8_t differ = a[byte] ^ b[byte]) {
      return std::min(limit, byte * 8 + std::countl_zero(differ));
    }
  }
  return limit;
}

}  // namespace

uint32_t PrefixTable::append(std::vector<Node>& nodes, const Bits& bits, unsigned length) {
  Node& node = nodes.emplace_back();
  for (unsigned i = 0; i < length; ++i) {
    node.bits[i / 8] |= static_cast<uint8_t>(bitAt(bits.data(), i) << (7 - i % 8));
  }
  node.length = length;
  return static_cast<uint32_t>(nodes.size() - 1);
}

void PrefixTable::insert(const IpPrefix& prefix, Value value) {
  std::vector<Node>& nodes = trie(prefix.address.size());
  Bits bits{};
  std::copy_n(prefix.address.bytes(), prefix.address.size(), bits.begin());
  const unsigned length = std::min<unsigned>(prefix.bits, prefix.address.size() * 8);
  // The prefix of the node at `at` holds the new one, which is that node or goes below it.
  uint32_t at = 0;
  for (;;) {
    if (nodes[at].length == length) {
      nodes[at].value = value;
      return;
    }
    const int side = bitAt(bits.data(), nodes[at].length);
    const uint32_t below = nodes[at].child[side];
    if (below == 0) {
      const uint32_t leaf = append(nodes, bits, length);
      nodes[leaf].value = value;
      nodes[at].child[side] = leaf;
      return;
    }
    const unsigned shared =
        commonLength(bits.data(), nodes[below].bits.data(), std::min(length, nodes[below].length));
    if (shared == nodes[below].length) {
      at = below;
      continue;
    }
    // The new prefix parts from the child's, or lies between it and `at`: a node for what they
    // share goes between.
    const uint32_t fork = append(nodes, bits, shared);
    nodes[fork].child[bitAt(nodes[below].bits.data(), shared)] = below;
    nodes[at].child[side] = fork;
    if (shared == length) {
      nodes[fork].value = value;
      return;
    }
    at = fork;
  }
}

void PrefixTable::clear() {
  v4_.assign(1, Node{});
  v6_.assign(1, Node{});
}

std::optional<PrefixTable::Value> PrefixTable::lookup(const uint8_t* address, size_t size) const {
  if (size != 4 && size != 16) return std::nullopt;
  const std::vector<Node>& nodes = trie(size);
  const unsigned width = static_cast<unsigned>(size * 8);
  // Down by the address's bits at the branch points alone. Each node's prefix extends those of
  // the nodes above it, so the ones that hold the address are those no longer than what the
  // address shares with the last.
  std::array<uint32_t, 129> path;
  size_t depth = 0;
  uint32_t at = 0;
  for (;;) {
    path[depth++] = at;
    const Node& node = nodes[at];
    if (node.length == width) break;
    const uint32_t next = node.child[bitAt(address, node.length)];
    if (next == 0) break;
    at = next;
  }
  const Node& last = nodes[path[depth - 1]];
  const unsigned shared = commonLength(address, last.bits.data(), last.length);
  while (depth > 0) {
    const Node& node = nodes[path[--depth]];
    if (node.value && node.length <= shared) return node.value;
  }
  return std::nullopt;
}

}  // namespace hl::engine::dataplane
