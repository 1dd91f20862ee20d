// Wintun until this build has its backend: the library never loads, and every call fails, naming
// it; with no library there is no logger to set.
#pragma once

#include "platform/wintun.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableWintun final : public Wintun {
 public:
  explicit UnavailableWintun(Log& log) : facility_(log, "Wintun (wintun.dll)") {}

  Error loadLibrary() override { return facility_.error(); }
  Error getProcAddress(std::string_view) override { return facility_.error(); }
  void setLogger(DriverLogger) override {}
  Result<std::unique_ptr<WintunAdapter>> createAdapter(std::string_view, std::string_view,
                                                       const std::optional<Guid>&) override {
    return facility_.error();
  }
  Result<uint32_t> runningDriverVersion() override { return facility_.error(); }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
