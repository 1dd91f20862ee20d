// Wintun through wintun.dll: adapters, their packet sessions on the library's rings, and the
// library's logger.
#pragma once

#include "platform/windows/driver_library.h"
#include "platform/wintun.h"

namespace hl {

class WindowsWintun final : public Wintun {
 public:
  WindowsWintun() : library_("wintun.dll") {}
  // Adapters and sessions must be gone; the logger is taken back before the library unloads.
  ~WindowsWintun() override;

  Error loadLibrary() override { return library_.load(); }
  Error getProcAddress(std::string_view function) override;
  void setLogger(DriverLogger logger) override;
  Result<std::unique_ptr<WintunAdapter>> createAdapter(std::string_view name,
                                                       std::string_view tunnelType,
                                                       const std::optional<Guid>& guid) override;
  Result<uint32_t> runningDriverVersion() override;

 private:
  DriverLibrary library_;
};

}  // namespace hl
