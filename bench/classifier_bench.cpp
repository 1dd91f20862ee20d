// Per-packet cost of the kill-switch verdict of a TCP frame whose owner is already in the owner
// map: view of the shared state, parse, one shared-lock owner lookup, the folder test.
#include <benchmark/benchmark.h>

#include "app/wardhook/packet/test_frames.h"
#include "app/wardhook/packet_classifier.h"
#include "platform/iphelper.h"
#include "platform/sim/sim_owner_tables.h"

namespace {

using namespace hl;
using namespace hl::wardhook;
using namespace hl::wardhook::test;

void kill_switch_verdict_cached_owner(benchmark::State& state) {
  SimClock clock;
  SimOwnerTables tables;
  tables.addProcess(7, u"hushlink.exe", u"C:\\Program Files\\HushLink\\hushlink.exe");
  v4_header h;  // 10.0.0.2 -> 93.184.216.34, TCP
  tables.addTcp(IpAddress::v4(h.src), 50000, IpAddress::v4(h.dst), 443, 7);
  owner_lookup owners(tables);
  shared_state shared;
  shared.kill_switch = true;
  shared.our_apps_path.exchange(
      std::make_shared<const std::u16string>(u"c:\\program files\\hushlink"));
  shared.tracker.exchange(std::make_shared<connection_tracker>(clock));
  packet_classifier classifier(shared, owners);

  const bytes frame = ipv4_transport_frame(h, tcp_segment(50000, 443, payload_of(1000)));
  IntermediateBuffer buffer;
  buffer.deviceFlags = kPacketOnSend;
  buffer.length = static_cast<uint32_t>(frame.size());
  std::copy(frame.begin(), frame.end(), buffer.buffer.begin());
  if (classifier.on_non_vpn_if_outgoing(buffer) != packet_action::pass) {
    state.SkipWithError("our frame was not passed");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(classifier.on_non_vpn_if_outgoing(buffer));
  }
  shared.tracker.load()->stop();
}
BENCHMARK(kill_switch_verdict_cached_owner);

}  // namespace
