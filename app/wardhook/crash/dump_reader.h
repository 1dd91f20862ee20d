// Reads crash.dmp as its format is documented in platform/linux/linux_crash_dump.h, on its own,
// so that the tests check the file against the documentation rather than against the writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace hl::crash_test {

struct parsed_dump {
  std::uint32_t version = 0;
  std::uint32_t machine = 0;
  std::int32_t signal = 0;
  std::int32_t code = 0;
  std::uint64_t fault_address = 0;
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  std::vector<std::uint64_t> registers;
  std::uint64_t window_start = 0;
  std::vector<unsigned char> window;
  std::vector<unsigned char> pieces_read;
};

inline std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Empty when the bytes do not follow the format, to the last byte.
inline std::optional<parsed_dump> parse_dump(const std::vector<unsigned char>& bytes) {
  std::size_t at = 0;
  auto take = [&](void* out, std::size_t size) {
    if (bytes.size() - at < size) return false;
    if (size != 0) std::memcpy(out, bytes.data() + at, size);
    at += size;
    return true;
  };
  char magic[8];
  parsed_dump d;
  std::uint32_t register_count = 0;
  std::uint32_t zero = 1;
  if (!take(magic, 8) || std::memcmp(magic, "hlcrash", 8) != 0) return std::nullopt;
  if (!take(&d.version, 4) || !take(&d.machine, 4) || !take(&d.signal, 4) || !take(&d.code, 4) ||
      !take(&d.fault_address, 8) || !take(&d.process_id, 4) || !take(&d.thread_id, 4) ||
      !take(&register_count, 4) || !take(&zero, 4) || zero != 0)
    return std::nullopt;
  d.registers.resize(register_count);
  if (!take(d.registers.data(), 8 * register_count)) return std::nullopt;
  std::uint32_t length = 0;
  std::uint32_t pieces = 0;
  if (!take(&d.window_start, 8) || !take(&length, 4) || !take(&pieces, 4)) return std::nullopt;
  d.window.resize(length);
  d.pieces_read.resize(pieces);
  if (!take(d.window.data(), length) || !take(d.pieces_read.data(), pieces)) return std::nullopt;
  if (at != bytes.size()) return std::nullopt;
  return d;
}

}  // namespace hl::crash_test
