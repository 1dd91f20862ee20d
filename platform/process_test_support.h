// What the tests of child processes share: reading a child's whole output, and its lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/process.h"

namespace hl {

// Everything the child wrote, read until its output ends; a failed read fails the test and ends
// the reading.
inline std::string readAllOutput(ChildProcess& child) {
  std::string out;
  uint8_t buffer[512];
  while (true) {
    const Result<size_t> got = child.readOutput(buffer);
    if (!got) {
      ADD_FAILURE() << got.error().message();
      return out;
    }
    if (*got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *got);
  }
}

// `text` split into lines, each without its LF or CR LF.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

}  // namespace hl
