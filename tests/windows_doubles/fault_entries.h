// The faults a test hands a double inside a program through its environment: "Function:nth:code"
// entries separated by ';' (the nth call of Function fails with code).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace driver_double {

struct FaultEntry {
  std::string function;
  unsigned nth;
  uint32_t code;
};

// A malformed entry is a mistake in the test, which must not pass unnoticed: `double_name`
// reports it and the process ends.
inline std::vector<FaultEntry> faultEntries(const std::string& entries, const char* doubleName) {
  std::vector<FaultEntry> out;
  size_t start = 0;
  while (start < entries.size()) {
    const size_t end = std::min(entries.find(';', start), entries.size());
    const std::string entry = entries.substr(start, end - start);
    const size_t first = entry.find(':');
    const size_t second = entry.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      std::fprintf(stderr, "%s double: malformed fault %s\n", doubleName, entry.c_str());
      std::abort();
    }
    out.push_back({entry.substr(0, first),
                   static_cast<unsigned>(std::strtoul(entry.c_str() + first + 1, nullptr, 10)),
                   static_cast<uint32_t>(std::strtoul(entry.c_str() + second + 1, nullptr, 0))});
    start = end + 1;
  }
  return out;
}

}  // namespace driver_double
