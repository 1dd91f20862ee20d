// Gets and sets from several connections at once see whole transactions only.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/device.h"
#include "engine/test_stream.h"
#include "engine/uapi_server.h"

namespace hl::engine {
namespace {

// Two configurations that differ in every part a torn write could mix.
std::string configuration(char peer, int port) {
  return "listen_port=" + std::to_string(port) +
         "\nreplace_peers=true\npublic_key=" + std::string(64, peer) + "\nallowed_ip=10." +
         std::to_string(port % 256) + ".0.0/16\n";
}

TEST(DeviceConcurrency, ReadersSeeOnlyWholeConfigurations) {
  Device device;
  Device reference;
  ASSERT_FALSE(reference.set(configuration('a', 1)));
  const std::string answerA(reference.get().view());
  ASSERT_FALSE(reference.set(configuration('b', 2)));
  const std::string answerB(reference.get().view());
  // Set before the threads start, so that a get which comes ahead of the first write also matches
  // one of the two answers.
  ASSERT_FALSE(device.set(configuration('a', 1)));

  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int writer = 0; writer < 2; ++writer) {
    threads.emplace_back([&, writer] {
      std::string input;
      for (int i = 0; i < kRounds; ++i) {
        // The writers run in opposite phase: in round 0 writer 0 sets a and writer 1 sets b, and
        // in round 1 they swap.
        input +=
            "set=1\n" + configuration(i % 2 == writer ? 'a' : 'b', i % 2 == writer ? 1 : 2) + "\n";
      }
      ScriptedStream stream(input, 13);
      serveUapiConnection(device, stream);
    });
  }
  // Each reader fills only its own element, and the checks run after the joins, so no lock is
  // needed.
  std::vector<std::string> seen[2];
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&, reader] {
      std::string input;
      for (int i = 0; i < kRounds; ++i) input += "get=1\n\n";
      ScriptedStream stream(input, 5);
      serveUapiConnection(device, stream);
      // Split the output into answers at their ends.
      const std::string& out = stream.output();
      // The end mark is 9 characters long. An answer with another errno is not split off, so the
      // count of kRounds below would fail.
      for (size_t start = 0, end; (end = out.find("errno=0\n\n", start)) != std::string::npos;
           start = end + 9) {
        seen[reader].push_back(out.substr(start, end + 9 - start));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (const auto& answers : seen) {
    ASSERT_EQ(answers.size(), static_cast<size_t>(kRounds));
    for (const auto& answer : answers)
      EXPECT_TRUE(answer == answerA || answer == answerB) << answer;
  }
}

}  // namespace
}  // namespace hl::engine
