// A bad network for the end-to-end tests: a UDP relay between two tunnel ends that loses,
// reorders, duplicates, corrupts, delays and caps datagrams per direction, from a seed (see
// relay_options.h for the command line). It prints "ready" once its sockets are bound, and a
// line of counts per direction when it ends (SIGINT or SIGTERM) and on SIGHUP. SIGUSR1 starts the
// outage of each direction that has one; SIGUSR2 sends the datagrams of each direction's replay
// file.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tests/e2e/relay/direction_relay.h"
#include "tests/e2e/relay/relay_options.h"

namespace {

using hl::relay::DirectionRelay;

constexpr const char* kDirectionNames[] = {"a>b", "b>a"};

int run(const hl::relay::RelayOptions& options) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signals, signal);
  // Blocked before any thread starts, so that only the wait below takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto sockets = hl::relay::openSides(options.sides);
  if (!sockets) {
    std::cerr << "impair_relay: " << sockets.error().message() << "\n";
    return 1;
  }
  std::vector<std::unique_ptr<DirectionRelay>> directions;
  for (size_t d = 0; d < 2; ++d) {
    auto relay = DirectionRelay::create(kDirectionNames[d], options.directions[d],
                                        options.seed * 2 + d, (*sockets)[d], (*sockets)[1 - d],
                                        options.sides[d].peer, options.sides[1 - d].peer);
    if (!relay) {
      std::cerr << "impair_relay: " << relay.error().message() << "\n";
      return 1;
    }
    directions.push_back(std::move(*relay));
  }
  for (auto& direction : directions) direction->start();
  std::cout << "ready" << std::endl;

  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGUSR1) {
      for (auto& direction : directions) direction->requestOutage();
    } else if (signal == SIGUSR2) {
      for (auto& direction : directions) direction->requestReplay();
    } else if (signal == SIGHUP) {
      for (auto& direction : directions) direction->requestCounts();
    } else {
      break;
    }
  }
  int status = 0;
  for (size_t d = 0; d < 2; ++d) {
    directions[d]->stop();
    if (!directions[d]->failure().empty()) {
      std::cerr << "impair_relay: " << kDirectionNames[d] << ": " << directions[d]->failure()
                << "\n";
      status = 1;
    }
    std::cout << directions[d]->countsLine();
  }
  std::cout.flush();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto options = hl::relay::parseRelayOptions(arguments);
  if (!options) {
    std::cerr << "impair_relay: " << options.error().message() << "\n";
    return 2;
  }
  return run(*options);
}
