// Parsed configurations through both engine builders: every field a file can set reaches them.
#include <cstddef>
#include <cstdint>

#include "platform/sim/sim_resolver.h"
#include "platform/wireguardnt_layout.h"
#include "platform/sim/sim_service_context.h"
#include "tunnelconf/engine_config.h"
#include "tunnelconf/parse.h"

// The static objects are built once and serve all inputs. The text is parsed once per variant,
// because each builder is fed by its own program's parser.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static hl::Log log([](const hl::LogLine&) {});
  static hl::sim::SimResolver names;
  static hl::sim::SimServiceContext service;
  static hl::SimClock clock;
  static hl::BootTimeStart boot(hl::Variant::kHushlink, service, clock, log);
  static hl::EndpointResolver resolver(names, boot, clock, log);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto config = hl::ParseTunnelConfig(text, "fuzz", hl::Variant::kHushlink)) {
    // An error is a valid outcome here, since a host may not resolve; only a crash counts.
    auto uapi = hl::BuildUapiSetText(*config, resolver);
    (void)uapi;
  }
  if (auto config = hl::ParseTunnelConfig(text, "fuzz", hl::Variant::kCorelink)) {
    const auto buffer = hl::BuildDriverConfiguration(*config);
    // Even a configuration without peers has the interface record. The trap turns a shorter buffer
    // into a crash that the fuzzer reports.
    if (buffer.size() < hl::wireguardnt::kInterfaceSize) __builtin_trap();
  }
  return 0;
}
