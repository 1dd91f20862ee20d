/*
 * Keeps each prefix as a path of bits through a trie whose nodes sit in one vector and name their
 * children by index. Insert extends the path where it ends; lookup follows the address and keeps
 * the last value it passes, which belongs to the longest match.
 */
#include "engine/dataplane/prefix_table.h"

#include <algorithm>

namespace hl::engine::dataplane {
namespace {

// Bit 0 is the top bit of the first byte: for a first byte of 10 (00001010), index 4 gives 1.
int bitAt(const uint8_t* address, unsigned index) {
  return (address[index / 8] >> (7 - index % 8)) & 1;
}

}  // namespace

void PrefixTable::insert(const IpPrefix& prefix, Value value) {
  std::vector<Node>& nodes = trie(prefix.address.size());
  const unsigned bits = std::min<unsigned>(prefix.bits, prefix.address.size() * 8);
  uint32_t at = 0;
  for (unsigned i = 0; i < bits; ++i) {
    const int bit = bitAt(prefix.address.bytes(), i);
    if (nodes[at].child[bit] == 0) {
      nodes[at].child[bit] = static_cast<uint32_t>(nodes.size());
      nodes.emplace_back();
    }
    at = nodes[at].child[bit];
  }
  nodes[at].value = value;
}

void PrefixTable::clear() {
  v4_.assign(1, Node{});
  v6_.assign(1, Node{});
}

std::optional<PrefixTable::Value> PrefixTable::lookup(const uint8_t* address, size_t size) const {
  if (size != 4 && size != 16) return std::nullopt;
  const std::vector<Node>& nodes = trie(size);
  std::optional<Value> best = nodes[0].value;
  uint32_t at = 0;
  for (unsigned i = 0; i < size * 8; ++i) {
    at = nodes[at].child[bitAt(address, i)];
    if (at == 0) break;
    if (nodes[at].value) best = nodes[at].value;
  }
  return best;
}

}  // namespace hl::engine::dataplane
