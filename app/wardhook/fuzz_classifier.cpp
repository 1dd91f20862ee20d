// Arbitrary frames through the three packet callbacks, with the kill switch and the VPN state
// taken from the input's first byte. Every read must stay inside the frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <sanitizer/asan_interface.h>

#include "app/wardhook/packet_classifier.h"
#include "platform/iphelper.h"
#include "platform/sim/sim_owner_tables.h"

namespace {

using namespace hl;
using namespace hl::wardhook;

struct machine {
  machine() {
    tables.addProcess(100, u"hushlink.exe", u"C:\\Apps\\HushLink\\hushlink.exe");
    tables.addProcess(200, u"other.exe", u"C:\\Other\\other.exe");
    tables.addUdp(IpAddress::v4({0, 0, 0, 0}), 53, 100);
    tables.addTcp(IpAddress::v4({10, 8, 0, 2}), 40000, IpAddress::v4({1, 1, 1, 1}), 443, 100);
    tables.addTcp(IpAddress::v4({192, 168, 1, 10}), 40000, IpAddress::v4({1, 1, 1, 1}), 443, 200);
    state.our_apps_path.exchange(std::make_shared<const std::u16string>(u"c:\\apps\\hushlink"));
    internet_interfaces up;
    up[0].adapter_handle = 1;
    up[0].address = {kAfInet, {10, 8, 0, 2}};
    up[0].address6 = {kAfInet6, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
    up[1].adapter_handle = 2;
    up[1].address = {kAfInet, {192, 168, 1, 10}};
    up[1].address6 = {kAfInet6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}};
    internet_interfaces down{up[1], up[1]};
    vpn_up = std::make_shared<const internet_interfaces>(up);
    vpn_down = std::make_shared<const internet_interfaces>(down);
    state.tracker.exchange(std::make_shared<connection_tracker>(clock));
  }
  SimClock clock;  // outlives the tracker, whose thread waits on it
  SimOwnerTables tables;
  owner_lookup owners{tables};
  shared_state state;
  packet_classifier classifier{state, owners};
  std::shared_ptr<const internet_interfaces> vpn_up, vpn_down;
  bool last_vpn = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static machine m;
  if (size == 0) return 0;
  const uint8_t control = data[0];
  m.state.kill_switch = (control & 1) != 0;
  const bool vpn = (control & 2) != 0;
  if (vpn != m.last_vpn) {
    m.state.interfaces.exchange(vpn ? m.vpn_up : m.vpn_down);
    m.last_vpn = vpn;
  }
  static IntermediateBuffer buffer;
  buffer.length = static_cast<uint32_t>(std::min(size - 1, buffer.buffer.size()));
  std::memcpy(buffer.buffer.data(), data + 1, buffer.length);
  // The kit's buffer is always full size; poisoning what lies past the frame makes any read or
  // write beyond the length a reported error.
  uint8_t* past = buffer.buffer.data() + buffer.length;
  const size_t past_size = buffer.buffer.size() - buffer.length;
  ASAN_POISON_MEMORY_REGION(past, past_size);
  switch ((control >> 2) & 3) {
    case 0: buffer.deviceFlags = kPacketOnSend; m.classifier.on_default_if_outgoing(buffer); break;
    case 1: buffer.deviceFlags = kPacketOnSend; m.classifier.on_non_vpn_if_outgoing(buffer); break;
    default: buffer.deviceFlags = kPacketOnReceive; m.classifier.on_non_vpn_if_incoming(buffer);
  }
  ASAN_UNPOISON_MEMORY_REGION(past, past_size);
  return 0;
}
