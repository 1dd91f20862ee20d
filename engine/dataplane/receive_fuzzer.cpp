// Fuzzes the receive path with arbitrary datagrams in each state of a peer: no session, an
// established session (plain and obfuscated), and packets that arrive authenticated because the
// other side encrypted whatever the input holds.
#include <cstdint>
#include <cstdlib>

#include "engine/dataplane/test_link.h"

namespace {

using namespace hl::engine::dataplane;

const hl::engine::Obfuscation kObfuscated{
    .jc = 1, .jmin = 1, .jmax = 8, .s1 = 3, .s2 = 5, .h1 = 101, .h2 = 102, .h3 = 103, .h4 = 104};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  Bytes rest(data + 1, size - 1);
  hl::SimClock clock;
  Side a{clock, "192.0.2.1:51820", "10.0.0.1", {}};
  Side b{clock, "192.0.2.2:51820", "10.0.0.2", {}};
  joinSides(a, b, mode == 2 ? &kObfuscated : nullptr);
  // The set-up itself must work.
  if (mode != 0 && !handshake(a, b)) std::abort();
  if (mode == 3) {
    // Arbitrary inner packets, sealed by a and opened by b.
    a.plane.sendPacket(rest);
    carry(a, b);
    return 0;
  }
  // Datagrams framed by a one-byte length; each goes to b, with time moving between them.
  while (!rest.empty()) {
    const size_t length = std::min<size_t>(rest[0], rest.size() - 1);
    b.plane.receiveDatagram(a.endpoint, rest.subspan(1, length));
    rest = rest.subspan(1 + length);
    clock.advance(std::chrono::milliseconds(700));
    b.plane.runTimers();
  }
  carry(b, a);
  return 0;
}
