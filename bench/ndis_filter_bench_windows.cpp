// Frames per second through the Windows packet filter path: the ndisapi.dll double's queue, the
// backend's batched reads and sends, and the addon's two-slot filter with a callback that passes
// every frame. The double's own work (copying each frame in and out, its lock) is part of the
// figure, so it bounds the path from below; the real driver's cost is not in it. A figure, not a
// goal: ndis_filter_bench [frames per run].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/wardhook/dual_packet_filter.h"
#include "platform/dynamic_library.h"
#include "platform/windows/windows_ndisapi.h"
#include "tests/windows_doubles/ndisapi/ndisapi_double_api.h"

namespace {

template <class Function>
Function exported(const hl::DynamicLibrary& library, const char* name) {
  return reinterpret_cast<Function>(*library.find(name));
}

}  // namespace

int main(int argc, char** argv) {
  namespace nd = ndisapi_double;
  const size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  auto library = hl::DynamicLibrary::load("ndisapi.dll");
  if (!library) {
    std::fprintf(stderr, "ndis_filter_bench: no ndisapi.dll double beside it\n");
    return 1;
  }
  auto inject = exported<nd::InjectFn>(*library, "NdisDoubleInject");
  auto take = exported<nd::TakeFn>(*library, "NdisDoubleTake");
  auto handleOf = exported<nd::AdapterHandleFn>(*library, "NdisDoubleAdapterHandle");

  hl::WindowsNdisApi ndis;
  hl::wardhook::addon_log log([](std::string_view) {});
  hl::wardhook::slot_callbacks callbacks;
  callbacks[2] = [](uint64_t, hl::IntermediateBuffer&) {
    return hl::wardhook::packet_action::pass;
  };
  hl::wardhook::dual_packet_filter filter(ndis, log, callbacks);
  auto table = ndis.openDriver();
  hl::StaticFilter tcpOut;
  tcpOut.adapter = handleOf(0);
  tcpOut.family = hl::IpFamily::kV4;
  tcpOut.protocol = 6;
  tcpOut.direction = hl::FilterDirection::kOut;
  tcpOut.action = hl::FilterAction::kRedirect;
  if (!table || !(*table)->setPacketFilterTable(std::vector{tcpOut, hl::StaticFilter{}}) ||
      !filter.start_filter(handleOf(0), 1)) {
    std::fprintf(stderr, "ndis_filter_bench: the filter did not start\n");
    return 1;
  }

  std::vector<uint8_t> frame(1514);  // a full-size IPv4 TCP frame
  frame[12] = 0x08;
  frame[14] = 0x45;
  frame[23] = 6;
  std::vector<uint8_t> out(2048);
  std::vector<double> rates;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    size_t arrived = 0;
    auto lastArrival = start;
    for (size_t sent = 0; sent < frames || arrived < frames;) {
      // Keep up to a few batches queued, as a busy link would.
      for (int i = 0; i < 256 && sent < frames && sent - arrived < 2048; ++i, ++sent) {
        inject(0, 1, frame.data(), static_cast<uint32_t>(frame.size()));
      }
      const size_t before = arrived;
      while (take(0, nd::kNetwork, out.data(), static_cast<uint32_t>(out.size())) != 0) ++arrived;
      const auto now = std::chrono::steady_clock::now();
      if (arrived != before) lastArrival = now;
      // A filter that lost frames would leave this waiting for good.
      if (now - lastArrival > std::chrono::seconds(5)) {
        std::fprintf(stderr, "ndis_filter_bench: %zu of %zu frames arrived, then none for 5 s\n",
                     arrived, sent);
        return 1;
      }
      if (sent == frames && arrived < frames) std::this_thread::yield();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    rates.push_back(static_cast<double>(frames) / took.count());
  }
  std::sort(rates.begin(), rates.end());
  std::printf(
      "frames of 1514 bytes through the filter path on the double: median %.0f/s "
      "(runs: %.0f %.0f %.0f)\n",
      rates[1], rates[0], rates[1], rates[2]);
  filter.stop_filter(1);
  return 0;
}
