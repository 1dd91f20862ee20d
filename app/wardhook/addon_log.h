// The addon's log: lines on the host's standard output, no prefix, flushed after every line.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

namespace hl::wardhook {

class addon_log {
 public:
  using sink = std::function<void(std::string_view text)>;

  // Writes to standard output.
  addon_log();
  // Writes to `out` (tests read the log back).
  explicit addon_log(sink out);

  // One line; the line feed is added.
  void line(std::string_view text);
  // Several lines that already end in line feeds, written in one piece.
  void block(std::string_view text);

 private:
  std::mutex mutex_;  // keeps lines of different threads whole
  sink out_;
};

}  // namespace hl::wardhook
