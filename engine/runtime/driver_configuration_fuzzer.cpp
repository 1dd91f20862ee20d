// Arbitrary bytes as the driver's configuration buffer; what is read from them goes on to the
// engine's set operation.
#include <cstddef>
#include <cstdint>

#include "engine/device.h"
#include "engine/runtime/driver_configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = hl::engine::setTextFromDriverConfiguration({data, size});
  if (!text) return 0;
  hl::engine::Device device;
  (void)device.set(text->view());
  return 0;
}
