/*
 * Runs the validation over a table of value sets, many of them placed on either side of a limit,
 * and then checks the wording of one error. Rows about a single rule leave unrelated fields at
 * zero, so that a refusal can be put down to that rule.
 */
#include "engine/obfuscation.h"

#include <gtest/gtest.h>

namespace hl::engine {
namespace {

// The row with jc 128 and jmax 2048 sits on two limits at once, as 128 * 2048 is exactly 262144.
// The row with jc 129 keeps jmax at 0, so its junk total is 0 and only the count can refuse it.
TEST(Obfuscation, RefusesIndistinguishableOrUnsendableValues) {
  // Values in the order jc, jmin, jmax, s1, s2, h1, h2, h3, h4.
  const struct {
    const char* name;
    Obfuscation values;
    bool ok;
  } cases[] = {
      {"plain", {0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"typical", {4, 40, 70, 15, 68, 123456, 67543, 32345, 123123}, true},
      {"h1 set to the plain response type", {0, 0, 0, 0, 0, 2, 0, 0, 0}, false},
      {"h4 set to its own plain type", {0, 0, 0, 0, 0, 0, 0, 0, 4}, true},
      {"h1 equals h3", {0, 0, 0, 0, 0, 7, 8, 7, 9}, false},
      {"h2 equals plain h3", {0, 0, 0, 0, 0, 0, 3, 0, 0}, false},
      {"headers swapped", {0, 0, 0, 0, 0, 2, 1, 0, 0}, true},
      {"same handshake lengths", {0, 0, 0, 0, 56, 0, 0, 0, 0}, false},
      {"same handshake lengths, shifted", {0, 0, 0, 100, 156, 0, 0, 0, 0}, false},
      {"lengths one apart", {0, 0, 0, 1, 56, 0, 0, 0, 0}, true},
      {"jmin above jmax", {0, 71, 70, 0, 0, 0, 0, 0, 0}, false},
      {"jmin equals jmax", {0, 70, 70, 0, 0, 0, 0, 0, 0}, true},
      {"jmax at the datagram bound", {0, 0, 65507, 0, 0, 0, 0, 0, 0}, true},
      {"jmax beyond it", {0, 0, 65508, 0, 0, 0, 0, 0, 0}, false},
      {"jc at its bound", {128, 0, 2048, 0, 0, 0, 0, 0, 0}, true},
      {"jc beyond it", {129, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"largest count and size", {65535, 0, 65507, 0, 0, 0, 0, 0, 0}, false},
      {"junk bytes beyond their bound", {5, 0, 65507, 0, 0, 0, 0, 0, 0}, false},
      {"largest junk datagrams, few", {4, 0, 65507, 0, 0, 0, 0, 0, 0}, true},
      {"s1 at the bound", {0, 0, 0, 65507 - 148, 0, 0, 0, 0, 0}, true},
      {"s1 beyond it", {0, 0, 0, 65507 - 147, 0, 0, 0, 0, 0}, false},
      {"s2 at the bound", {0, 0, 0, 0, 65507 - 92, 0, 0, 0, 0}, true},
      {"s2 beyond it", {0, 0, 0, 0, 65507 - 91, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    const Error error = checkObfuscation(c.values);
    // An error converts to true when a rule failed, so its negation means accepted. The row's name
    // and the message show which case broke and why.
    EXPECT_EQ(!error, c.ok) << c.name << ": " << error.message();
  }
}

TEST(Obfuscation, ErrorNamesTheCollidingHeaders) {
  // The zero h2 and h4 resolve to 2 and 4, which leaves h1 and h3 as the only colliding pair.
  EXPECT_EQ(checkObfuscation({0, 0, 0, 0, 0, 7, 0, 7, 0}).message(),
            "h1 and h3 give the same message header 7");
}

}  // namespace
}  // namespace hl::engine
