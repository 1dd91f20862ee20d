// Per-thread scratch space for datagrams, so that no packet allocates.
#pragma once

#include <array>
#include <cstdint>

#include "engine/obfuscation.h"

namespace hl::engine::dataplane {

struct ThreadBuffers {
  static constexpr size_t kSize = kMaxDatagramPayload + 64;
  std::array<uint8_t, kSize> transport;  // outgoing transport messages and junk
  std::array<uint8_t, kSize> handshake;  // outgoing handshake messages
  std::array<uint8_t, kSize> received;   // a datagram received alone, opened in place here
};

// The calling thread's buffers, made on its first use.
ThreadBuffers& threadBuffers();

}  // namespace hl::engine::dataplane
