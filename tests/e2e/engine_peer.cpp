// Runs the tunnel engine on this Linux host: a TUN interface, real UDP sockets and the data plane,
// configured from a file of "key=value" set lines, with its control socket (root only) in
// /var/run/wireguard/<interface>.sock for the standard tools. Used by the end-to-end tests, which
// give the interface its addresses. Ends on SIGINT or SIGTERM.
//
//   engine_peer <interface> <set-file>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "engine/runtime/tunnel_engine.h"
#include "platform/linux/linux_tun.h"
#include "platform/linux/linux_udp.h"
#include "platform/linux/unix_socket_pipes.h"

namespace {

// Hands every control connection to the engine until the listener closes.
std::jthread serveControl(hl::PipeListener& listener, hl::engine::TunnelEngine& engine) {
  return hl::startTask("control accept", [&listener, &engine](std::stop_token) {
    while (auto connection = listener.accept()) engine.serveConnection(std::move(*connection));
  });
}

int run(const char* interfaceName, const char* setFile) {
  std::ifstream file(setFile);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) {
    std::cerr << "cannot read " << setFile << "\n";
    return 1;
  }
  hl::Log log;
  hl::LinuxTun tunDriver;
  hl::engine::WintunLibrary wintun(tunDriver, log);
  auto tun = hl::engine::TunDevice::create(wintun, interfaceName, "WireGuard", hl::Guid{}, [] {});
  if (!tun) {
    std::cerr << tun.error().message() << "\n";
    return 1;
  }
  hl::RealClock clock;
  hl::LinuxUdp udp;
  hl::engine::TunnelEngine engine(clock, std::move(*tun), udp);
  if (hl::Error error = engine.ipcSet(text.str())) {
    std::cerr << "set: " << error.message() << "\n";
    return 1;
  }
  if (hl::Error error = engine.up()) {
    std::cerr << "up: " << error.message() << "\n";
    return 1;
  }
  hl::UnixSocketPipes pipes;
  auto listener = pipes.listen(interfaceName, "O:SYD:P(A;;GA;;;SY)");
  if (!listener) {
    std::cerr << "control socket: " << listener.error().message() << "\n";
    return 1;
  }
  std::jthread accepting = serveControl(**listener, engine);
  std::cout << "ready" << std::endl;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  int received = 0;
  sigwait(&signals, &received);
  (*listener)->close();
  accepting.join();
  engine.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: engine_peer <interface> <set-file>\n";
    return 2;
  }
  // Blocked before any thread starts, so that only sigwait takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return run(argv[1], argv[2]);
}
