// Per-packet cost of the kill-switch verdict of a TCP frame whose owner is already in the owner
// map: view of the shared state, parse, owner lookup, the folder test. Packets of one connection
// in a row find the owner in the packet thread's last answer; two connections interleaved packet
// by packet take the map's shared lock every time.
#include <benchmark/benchmark.h>

#include <vector>

#include "app/wardhook/packet/test_frames.h"
#include "app/wardhook/packet_classifier.h"
#include "platform/iphelper.h"
#include "platform/sim/sim_owner_tables.h"

namespace {

using namespace hl;
using namespace hl::wardhook;
using namespace hl::wardhook::test;

IntermediateBuffer outgoing(const bytes& frame) {
  IntermediateBuffer buffer;
  buffer.deviceFlags = kPacketOnSend;
  buffer.length = static_cast<uint32_t>(frame.size());
  std::copy(frame.begin(), frame.end(), buffer.buffer.begin());
  return buffer;
}

// Verdicts of our connections from local ports 50000 to 50000 + count - 1, one packet of each in
// turn.
void kill_switch_verdicts(benchmark::State& state, uint16_t count) {
  SimClock clock;
  SimOwnerTables tables;
  tables.addProcess(7, u"hushlink.exe", u"C:\\Program Files\\HushLink\\hushlink.exe");
  v4_header h;  // 10.0.0.2 -> 93.184.216.34, TCP
  std::vector<IntermediateBuffer> buffers;
  for (uint16_t i = 0; i < count; ++i) {
    const auto port = static_cast<uint16_t>(50000 + i);
    tables.addTcp(IpAddress::v4(h.src), port, IpAddress::v4(h.dst), 443, 7);
    buffers.push_back(outgoing(ipv4_transport_frame(h, tcp_segment(port, 443, payload_of(1000)))));
  }
  owner_lookup owners(tables);
  shared_state shared;
  shared.kill_switch = true;
  shared.our_apps_path.exchange(
      std::make_shared<const std::u16string>(u"c:\\program files\\hushlink"));
  shared.tracker.exchange(std::make_shared<connection_tracker>(clock));
  packet_classifier classifier(shared, owners);

  for (IntermediateBuffer& buffer : buffers) {
    if (classifier.on_non_vpn_if_outgoing(buffer) != packet_action::pass) {
      state.SkipWithError("our frame was not passed");
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(classifier.on_non_vpn_if_outgoing(buffers[next]));
    next = next + 1 == buffers.size() ? 0 : next + 1;
  }
  shared.tracker.load()->stop();
}

void kill_switch_verdict_cached_owner(benchmark::State& state) {
  kill_switch_verdicts(state, 1);
}
BENCHMARK(kill_switch_verdict_cached_owner);

void kill_switch_verdict_two_connections_interleaved(benchmark::State& state) {
  kill_switch_verdicts(state, 2);
}
BENCHMARK(kill_switch_verdict_two_connections_interleaved);

}  // namespace
