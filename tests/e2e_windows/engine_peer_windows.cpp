// The tunnel engine as the Windows build runs it: the Wintun backend on the wintun.dll double
// beside this program, the Winsock UDP layer and the control pipe, configured from a file of
// "key=value" set lines. A packet relay (packet_relay.h) on loopback stands for the host's stack
// behind the double's adapter. Runs until its standard input ends.
//
//   engine_peer serve <interface> <set-file> <system|registered-io>
//     prints "ready relay=<port>" once the engine is up, and counts of its registered I/O as it
//     ends when registered-io, the test's registered-I/O table, serves the sockets;
//   engine_peer get <interface>
//     prints the engine's answer to "get=1" over the interface's control pipe.
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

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
#include "tests/windows_doubles/wintun/packet_relay.h"
#include "tests/windows_doubles/wintun/wintun_double_api.h"

namespace {

std::string pipeName(const std::string& interfaceName) {
  return R"(\\.\pipe\ProtectedPrefix\Administrators\AmneziaWG\)" + interfaceName;
}

// The double's packet exports, from the same module the backend loaded.
std::optional<wintun_relay::AdapterSide> adapterSide(const hl::DynamicLibrary& double_) {
  auto write = double_.find("WintunDoubleWritePacket");
  auto read = double_.find("WintunDoubleReadPacket");
  if (!write || !read) return std::nullopt;
  return wintun_relay::AdapterSide{reinterpret_cast<wintun_double::WritePacketFn>(*write),
                                   reinterpret_cast<wintun_double::ReadPacketFn>(*read)};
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
    std::optional<wintun_relay::AdapterSide> adapter =
        double_ ? adapterSide(*double_) : std::nullopt;
    if (!adapter) return fail("wintun.dll is not the double: it lacks the packet exports");

    std::string relayError;
    std::unique_ptr<wintun_relay::PacketRelay> relay =
        wintun_relay::PacketRelay::start(*adapter, relayError);
    if (!relay) return fail(relayError);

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
    std::printf("ready relay=%u\n", relay->port());
    std::fflush(stdout);

    waitForEndOfInput();
    relay.reset();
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
