// The log and standard output of a program whose output goes to a pipe, as when a service
// manager or a script starts it: UTF-8 bytes with bare line feeds.
#include "base/standard_stream.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"
#include "platform/windows/child_test_run.h"

namespace hl {
namespace {

// Run in a child by the next test.
TEST(StandardStream, DISABLED_WritesTheLogAndTheOutput) {
  Log log;
  log.setPrefix("[b\xc3\xbcr\xc3\xb6] ");
  log.line("first \xe2\x9c\x93");
  log.line("second");
  writeStandardStream(StandardStream::kOutput, "output \xe2\x9c\x93\n");
}

TEST(StandardStream, APipeGetsUtf8BytesWithBareLineFeeds) {
  const ChildRun run = runDisabledTest("StandardStream.DISABLED_WritesTheLogAndTheOutput", {});
  ASSERT_TRUE(passedInChild(run));
  // The test framework's own lines come through the C library; only ours are looked at.
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  const std::regex expected("\\[b\xc3\xbcr\xc3\xb6\\] " + stamp + "first \xe2\x9c\x93\n" +
                            "\\[b\xc3\xbcr\xc3\xb6\\] " + stamp + "second\n");
  EXPECT_TRUE(std::regex_search(run.output, expected)) << run.output;
  EXPECT_NE(run.output.find("\noutput \xe2\x9c\x93\n"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace hl
