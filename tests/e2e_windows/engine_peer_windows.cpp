// The tunnel engine as the Windows build runs it: the Wintun backend on the wintun.dll double
// beside this program, the Winsock UDP layer and the control pipe, configured from a file of
// "key=value" set lines. The double's adapter stands for the host's stack: every packet the
// engine hands to it goes to a relay socket on loopback, and every datagram that comes to the
// relay socket is written into the adapter as a packet the stack routed there. A Linux test
// behind the relay plays the host. Runs until its standard input ends.
//
//   engine_peer serve <interface> <set-file> <system|registered-io>
//     prints "ready relay=<port>" once the engine is up, and counts of its registered I/O as it
//     ends when registered-io, the test's registered-I/O table, serves the sockets;
//   engine_peer get <interface>
//     prints the engine's answer to "get=1" over the interface's control pipe.
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "engine/runtime/tunnel_engine.h"
#include "platform/dynamic_library.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_pipes.h"
#include "platform/windows/windows_udp.h"
#include "platform/windows/windows_wintun.h"
#include "tests/windows_doubles/rio/overlapped_rio.h"
#include "tests/windows_doubles/wintun/wintun_double_api.h"

namespace {

std::string pipeName(const std::string& interfaceName) {
  return R"(\\.\pipe\ProtectedPrefix\Administrators\AmneziaWG\)" + interfaceName;
}

// The double's packet exports, from the same module the backend loaded.
struct AdapterSide {
  static std::optional<AdapterSide> find(const hl::DynamicLibrary& double_) {
    auto write = double_.find("WintunDoubleWritePacket");
    auto read = double_.find("WintunDoubleReadPacket");
    if (!write || !read) return std::nullopt;
    return AdapterSide{reinterpret_cast<wintun_double::WritePacketFn>(*write),
                       reinterpret_cast<wintun_double::ReadPacketFn>(*read)};
  }
  wintun_double::WritePacketFn write;
  wintun_double::ReadPacketFn read;
};

// Moves packets between the adapter and a UDP socket on loopback, one thread each way. The
// packets go to whoever last sent a datagram to the socket.
class Relay {
 public:
  Relay(SOCKET socket, AdapterSide adapter) : socket_(socket), adapter_(adapter) {}
  ~Relay() { closesocket(socket_); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void start() {
    toAdapter_ = hl::startTask("relay in", [this](std::stop_token stop) { intoAdapter(stop); });
    fromAdapter_ = hl::startTask("relay out", [this](std::stop_token stop) { outOfAdapter(stop); });
  }
  void stop() {
    toAdapter_.request_stop();
    fromAdapter_.request_stop();
    toAdapter_ = {};
    fromAdapter_ = {};
  }

 private:
  void intoAdapter(std::stop_token stop) {
    std::vector<char> packet(0x10000);
    while (!stop.stop_requested()) {
      sockaddr_in from{};
      int fromSize = sizeof from;
      const int size = recvfrom(socket_, packet.data(), static_cast<int>(packet.size()), 0,
                                reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (size < 0) continue;  // the receive timeout, which lets a stop request through
      {
        std::lock_guard lock(hostMutex_);
        host_ = from;
      }
      if (size == 0) continue;  // a host making itself known
      if (!adapter_.write(reinterpret_cast<const uint8_t*>(packet.data()),
                          static_cast<uint32_t>(size))) {
        std::fprintf(stderr, "relay: the adapter took no packet (%lu)\n", GetLastError());
      }
    }
  }

  void outOfAdapter(std::stop_token stop) {
    std::vector<uint8_t> packet(0x10000);
    while (!stop.stop_requested()) {
      const uint32_t size = adapter_.read(packet.data(), static_cast<uint32_t>(packet.size()), 100);
      if (size == 0 || size > packet.size()) continue;
      sockaddr_in to;
      {
        std::lock_guard lock(hostMutex_);
        to = host_;
      }
      if (to.sin_port == 0) continue;  // no host yet: as a stack with no listener would, dropped
      sendto(socket_, reinterpret_cast<const char*>(packet.data()), static_cast<int>(size), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }

  const SOCKET socket_;
  const AdapterSide adapter_;
  std::mutex hostMutex_;
  sockaddr_in host_{};
  std::jthread toAdapter_, fromAdapter_;
};

// Winsock started for the relay socket's whole life.
struct WinsockSession {
  WinsockSession() : started(WSAStartup(MAKEWORD(2, 2), &data) == 0) {}
  ~WinsockSession() {
    if (started) WSACleanup();
  }
  WSADATA data;
  bool started;
};

// A UDP socket on 127.0.0.1 with a port of the system's choice and a short receive timeout.
std::optional<SOCKET> openRelaySocket(uint16_t& port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return std::nullopt;
  const DWORD timeoutMs = 100;
  const int bufferBytes = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
             sizeof timeoutMs);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferBytes),
             sizeof bufferBytes);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bufferBytes),
             sizeof bufferBytes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    closesocket(s);
    return std::nullopt;
  }
  port = ntohs(address.sin_port);
  return s;
}

// Returns once standard input has ended.
void waitForEndOfInput() {
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
  }
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

void printRegisteredIo(const hl::OverlappedRio& rio) {
  std::printf("registered-io sends=%zu receives=%zu buffers=%zu queues=%zu in-flight=%zu\n",
              rio.calls("RIOSendEx"), rio.calls("RIOReceiveEx"), rio.registeredBuffers(),
              rio.completionQueues(), rio.requestsInFlight());
}

int serve(const std::string& interfaceName, const char* setFile, bool registeredIo) {
  std::ifstream file(setFile);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) return fail(std::string("cannot read ") + setFile);

  std::optional<hl::OverlappedRio> rio;
  if (registeredIo) rio.emplace();
  {
    hl::Log log;
    hl::WindowsWintun wintun;
    hl::engine::WintunLibrary library(wintun, log);
    auto tun = hl::engine::TunDevice::create(library, interfaceName, "WireGuard", hl::Guid{},
                                             [] { std::fprintf(stderr, "the adapter closed\n"); });
    if (!tun) return fail(tun.error().message());
    auto double_ = hl::DynamicLibrary::load("wintun.dll");  // the module the backend loaded
    std::optional<AdapterSide> adapter = double_ ? AdapterSide::find(*double_) : std::nullopt;
    if (!adapter) return fail("wintun.dll is not the double: it lacks the packet exports");

    const WinsockSession winsock;
    if (!winsock.started) return fail("WSAStartup failed");
    uint16_t relayPort = 0;
    std::optional<SOCKET> relaySocket = openRelaySocket(relayPort);
    if (!relaySocket) return fail("relay socket: " + std::to_string(WSAGetLastError()));
    Relay relay(*relaySocket, *adapter);

    hl::RealClock clock;
    std::optional<hl::WindowsUdp> udp;  // registered I/O where the system offers it, or the test's
    if (rio) {
      udp.emplace(rio->source());
    } else {
      udp.emplace();
    }
    hl::engine::TunnelEngine engine(clock, std::move(*tun), *udp);
    if (hl::Error error = engine.ipcSet(text.str())) return fail("set: " + error.message());
    if (hl::Error error = engine.up()) return fail("up: " + error.message());
    hl::WindowsPipes pipes;
    auto listener = pipes.listen(pipeName(interfaceName), "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)");
    if (!listener) return fail("control pipe: " + listener.error().message());
    std::jthread accepting = hl::startTask("control accept", [&](std::stop_token) {
      while (auto connection = (*listener)->accept())
        engine.serveConnection(std::move(*connection));
    });
    relay.start();
    std::printf("ready relay=%u\n", relayPort);
    std::fflush(stdout);

    waitForEndOfInput();
    relay.stop();
    (*listener)->close();
    accepting.join();
    engine.close();
  }
  if (rio) printRegisteredIo(*rio);
  std::printf("closed\n");
  return 0;
}

// One UAPI get over the pipe, as a control tool makes it.
int get(const std::string& interfaceName) {
  const std::wstring name = hl::wideText(pipeName(interfaceName));
  hl::UniqueHandle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  if (pipe.get() == INVALID_HANDLE_VALUE)
    return fail("cannot open the control pipe: " + std::to_string(GetLastError()));
  const char request[] = "get=1\n\n";
  DWORD done = 0;
  if (!WriteFile(pipe.get(), request, sizeof request - 1, &done, nullptr)) {
    return fail("cannot write the request: " + std::to_string(GetLastError()));
  }
  std::string answer;
  char buffer[512];
  while (answer.find("\n\n") == std::string::npos &&
         ReadFile(pipe.get(), buffer, sizeof buffer, &done, nullptr) && done > 0) {
    answer.append(buffer, done);
  }
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  return answer.find("errno=0\n\n") == std::string::npos ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "serve" && argc == 5) {
    return serve(argv[2], argv[3], std::string(argv[4]) == "registered-io");
  }
  if (verb == "get" && argc == 3) return get(argv[2]);
  std::fprintf(stderr,
               "usage: engine_peer serve <interface> <set-file> <system|registered-io>\n"
               "       engine_peer get <interface>\n");
  return 2;
}
