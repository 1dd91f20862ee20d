// Wiping memory that held secrets (keys, decrypted configuration text).
#pragma once

#include <string>
#include <vector>

#include <sodium.h>

namespace hl {

inline void wipe(std::string& text) {
  sodium_memzero(text.data(), text.size());
  text.clear();
}

template <class T>
void wipe(std::vector<T>& items) {
  sodium_memzero(items.data(), items.size() * sizeof(T));
  items.clear();
}

}  // namespace hl
