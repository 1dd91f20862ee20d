#include "base/log.h"

#include <gtest/gtest.h>

#include <vector>

namespace hl {
namespace {

// True when `text` is "YYYY/MM/DD HH:MM:SS " with digits where the letters stand.
bool isTimestamp(std::string_view text) {
  const std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

TEST(Log, LineFormatWithAndWithoutPrefix) {
  std::vector<std::string> lines;
  Log log([&](const LogLine& line) { lines.emplace_back(line.full); });
  log.line("Starting");
  log.setPrefix("[wg0] ");
  log.line("Startup complete");
  ASSERT_EQ(lines.size(), 2u);
  const std::string_view first = lines[0], second = lines[1];
  EXPECT_TRUE(isTimestamp(first.substr(0, 20))) << first;
  EXPECT_EQ(first.substr(20), "Starting\n");
  EXPECT_EQ(second.substr(0, 6), "[wg0] ");
  EXPECT_TRUE(isTimestamp(second.substr(6, 20))) << second;
  EXPECT_EQ(second.substr(26), "Startup complete\n");
}

TEST(Log, TimestampIsLocalTime) {
  static char utc[] = "TZ=UTC0";  // putenv keeps the string; both C libraries read this form
  putenv(utc);
  tzset();
  EXPECT_EQ(localTimestamp(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(localTimestamp(1781585489), "2026/06/16 04:51:29 ");
}

}  // namespace
}  // namespace hl
