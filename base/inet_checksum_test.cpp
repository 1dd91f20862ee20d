/*
 * Checks the checksum helpers against published example values and against a deliberately simple
 * word-at-a-time sum. Hex strings or generated data become byte vectors, and the helper and the
 * reference read the same bytes. The random tests use fixed seeds, so a failure repeats on the
 * next run.
 */
#include "base/inet_checksum.h"

#include <gtest/gtest.h>

#include <random>

#include <string_view>
#include <vector>

namespace hl {
namespace {

using bytes = std::vector<uint8_t>;

bytes from_hex(std::string_view hex) {
  // ASCII digits sort below letters, so one comparison picks the branch; letters must be
  // lowercase, and 'f' gives 15.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

// The sum the slow way, a big-endian word at a time.
uint16_t reference_sum(const bytes& data) {
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    sum += data[i] * 256u + (i + 1 < data.size() ? data[i + 1] : 0u);
    // One fold is enough: the largest total, 0xffff + 0xffff = 0x1fffe, folds to 0xffff.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(sum);
}

uint16_t get16(const bytes& data, size_t at) {
  return static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
}

void set16(bytes& data, size_t at, uint16_t value) {
  data[at] = static_cast<uint8_t>(value >> 8);
  data[at + 1] = static_cast<uint8_t>(value);
}

TEST(Checksum, Rfc1071Example) {
  // RFC 1071 section 3: the sum of 0001 f203 f4f5 f6f7 is ddf2.
  const bytes data = from_hex("0001f203f4f5f6f7");
  EXPECT_EQ(ones_sum(data), 0xddf2);
  EXPECT_EQ(internet_checksum(data), 0x220d);
}

TEST(Checksum, KnownIpv4Header) {
  const bytes header = from_hex("450000730000400040110000c0a80001c0a800c7");
  EXPECT_EQ(internet_checksum(header), 0xb861);
}

TEST(Checksum, AgreesWithReferenceAtEveryLengthAndAlignment) {
  std::mt19937 random(7);
  bytes buffer(1600);
  for (auto& b : buffer) b = static_cast<uint8_t>(random());
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length : {0, 1, 2, 3, 4, 5, 7, 8, 31, 32, 33, 63, 64, 65, 100, 1499, 1500, 1514}) {
      const bytes piece(buffer.begin() + offset, buffer.begin() + offset + length);
      ASSERT_EQ(ones_sum(std::span(buffer).subspan(offset, length)), reference_sum(piece))
          << "offset " << offset << " length " << length;
    }
  }
  const bytes ones(1500, 0xff);
  // Zero has two forms in one's complement, so all-ones data must stay 0xffff and not turn into 0.
  EXPECT_EQ(ones_sum(ones), 0xffff);
  EXPECT_EQ(ones_sum(bytes(64, 0)), 0);
}

TEST(Checksum, PartialSumsChain) {
  bytes data(301);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::span<const uint8_t> all(data);
  // The cut at 40 is even, so the second piece pairs its bytes into the same words as the whole.
  EXPECT_EQ(ones_sum(all.subspan(40), ones_sum(all.first(40))), reference_sum(data));
}

// By hand: ~dd2f + ~5555 + 3285 = 22d0 + aaaa + 3285 = ffff, whose complement is 0000.
TEST(Checksum, AdjustRfc1624Example) {
  // RFC 1624 section 4: equation 3 gives 0000 where equation 2 would give the wrong ffff.
  EXPECT_EQ(checksum_adjust(0xdd2f, from_hex("5555"), from_hex("3285")), 0x0000);
}

TEST(Checksum, AdjustKeepsDataVerifying) {
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    bytes data(32 + random() % 200);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    set16(data, 10, 0);
    // With the field zeroed first, storing the complement of the sum brings the total to 0xffff.
    set16(data, 10, static_cast<uint16_t>(~reference_sum(data)));
    ASSERT_EQ(reference_sum(data), 0xffff);

    // At most 18, so the eight bytes end by 26, inside the shortest data of 32.
    const size_t at = 12 + 2 * (random() % 4);  // an even place away from the checksum
    const bytes before(data.begin() + at, data.begin() + at + 8);
    for (size_t i = 0; i < 8; ++i) data[at + i] = static_cast<uint8_t>(random());
    const bytes after(data.begin() + at, data.begin() + at + 8);
    set16(data, 10, checksum_adjust(get16(data, 10), before, after));
    ASSERT_EQ(reference_sum(data), 0xffff) << "round " << round;
  }
}

}  // namespace
}  // namespace hl
