// 64-bit FNV-1a, the hash of every key in the addon's tables.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hl::wardhook {

// Chains over a key's fields, each fed as its bytes.
class fnv1a {
 public:
  template <class T>
  fnv1a& add(const T& field) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&field);
    for (size_t i = 0; i < sizeof(T); ++i) hash_ = (hash_ ^ bytes[i]) * 0x100000001b3ULL;
    return *this;
  }
  size_t value() const { return static_cast<size_t>(hash_); }

 private:
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace hl::wardhook
