// Hook processes until this build has their backend: every call fails, naming it (the
// environment queries, which have no failure form, log it and find nothing).
#pragma once

#include "platform/process.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableProcesses final : public ProcessLauncher {
 public:
  explicit UnavailableProcesses(Log& log) : facility_(log, "Starting processes (CreateProcessW)") {}

  std::optional<std::string> environmentVariable(std::string_view) override {
    facility_.report();
    return std::nullopt;
  }
  std::vector<std::string> environment() override {
    facility_.report();
    return {};
  }
  Result<std::string> systemDirectory() override { return facility_.error(); }
  Result<std::unique_ptr<ChildProcess>> start(const std::string&, const std::string&,
                                              const std::vector<std::string>&) override {
    return facility_.error();
  }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
