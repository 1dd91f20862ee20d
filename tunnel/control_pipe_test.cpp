/*
 * Checks on simulated pipes that a ControlListener survives failed accepts, hands over a working
 * connection, and reports an error once closed.
 */
#include "tunnel/control_pipe.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_pipes.h"

namespace hl {
namespace {

const std::string kPipe = std::string(kControlPipePrefix) + "wg0";

TEST(ControlListener, FailedAcceptsAreRetriedUntilTheListenerCloses) {
  SimFaults faults;
  SimPipes pipes(faults);
  // Two failures in a row: the retry backs off and tries again.
  faults.inject("ConnectNamedPipe", 1, win::kNoData);
  faults.inject("ConnectNamedPipe", 2, win::kNotEnoughMemory);
  auto listener = ControlListener::ListenControlPipe(pipes, "wg0");
  ASSERT_TRUE(listener);
  auto client = pipes.connect(kPipe);
  ASSERT_TRUE(client);
  auto server = (*listener)->accept();
  ASSERT_TRUE(server) << server.error().message();
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  ASSERT_FALSE((*client)->writeAll(ping));
  uint8_t received[4] = {};
  auto got = (*server)->readSome(received);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(received), *got), "ping");
  // Two injected failures and one success make three calls; the accept task may already be waiting
  // in a fourth, hence at least.
  EXPECT_GE(faults.calls("ConnectNamedPipe"), 3);

  (*listener)->close();
  // The closed listener keeps its error queued, so accept() returns at once instead of blocking.
  EXPECT_FALSE((*listener)->accept());
  EXPECT_FALSE(pipes.listening(kPipe));
}

}  // namespace
}  // namespace hl
