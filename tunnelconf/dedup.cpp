/*
 * Removes repeats within one list at a time by comparing text(), keeping the order of what
 * remains; a prefix listed under two peers stays in both.
 */
#include <set>
#include <string>

#include "tunnelconf/load.h"

namespace hl {
namespace {

template <class T>
void keepFirstOfEachText(std::vector<T>& items) {
  std::set<std::string> seen;
  std::vector<T> kept;
  kept.reserve(items.size());
  for (T& item : items) {
    // The text is taken before the item is moved, and insert reports false for a repeat.
    if (seen.insert(item.text()).second) kept.push_back(std::move(item));
  }
  items = std::move(kept);
}

}  // namespace

void RemoveDuplicateEntries(TunnelConfig& config) {
  keepFirstOfEachText(config.interface.addresses);
  keepFirstOfEachText(config.interface.dns);
  for (TunnelPeer& peer : config.peers) keepFirstOfEachText(peer.allowedIPs);
}

}  // namespace hl
