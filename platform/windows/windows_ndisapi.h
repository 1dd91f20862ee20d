// The Windows Packet Filter kit through ndisapi.dll, loaded through the one run-time loader: the
// host executable's folder, then the system folder, where the kit installs it.
#pragma once

#include <memory>

#include "platform/ndisapi.h"
#include "platform/windows/driver_library.h"

namespace hl {

class WindowsNdisApi final : public NdisApi {
 public:
  WindowsNdisApi();
  // Every driver handle it gave must be closed first.
  ~WindowsNdisApi() override;

  // Fails with the loader's error without the library (or an export of it), and with the error
  // of opening the driver's device when the driver is not loaded.
  Result<std::unique_ptr<NdisDriver>> openDriver() override;

 private:
  DriverLibrary library_;
};

}  // namespace hl
