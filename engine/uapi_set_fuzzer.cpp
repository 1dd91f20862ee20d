// Fuzzes the set operation and the connection framing. Besides crashes it catches a refused
// request that changed the device and an answer not ended by the protocol's empty line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/device.h"
#include "engine/test_stream.h"
#include "engine/uapi_server.h"

namespace {

using hl::engine::Device;

// A device with something of everything, so removals and replacements have work to do.
void populate(Device& device) {
  const hl::Error error =
      device.set("private_key=" + std::string(64, '1') +
                 "\nlisten_port=51820\nfwmark=3\njc=2\njmin=10\n"
                 "jmax=20\ns1=5\ns2=6\nh1=11\nh2=12\nh3=13\nh4=14\npublic_key=" +
                 std::string(64, 'a') + "\npreshared_key=" + std::string(64, 'c') +
                 "\nendpoint=192.0.2.1:1\nallowed_ip=10.0.0.0/8\n"
                 "public_key=" +
                 std::string(64, 'b') + "\nendpoint=[fe80::1%eth0]:2\nallowed_ip=::/0\n");
  if (error) std::abort();
}

void fuzzSetText(std::string_view text) {
  Device device;
  populate(device);
  const std::string before(device.get().view());
  if (device.set(text) && std::string(device.get().view()) != before) std::abort();
}

void fuzzConnection(const uint8_t* data, size_t size) {
  if (size == 0) return;
  Device device;
  populate(device);
  hl::engine::ScriptedStream stream(std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                                    data[0] % 16 + 1);
  hl::engine::serveUapiConnection(device, stream);
  const std::string& out = stream.output();
  if (!stream.closed()) std::abort();
  if (!out.empty() && (out.size() < 2 || out.substr(out.size() - 2) != "\n\n")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzSetText(std::string_view(reinterpret_cast<const char*>(data), size));
  fuzzConnection(data, size);
  return 0;
}
