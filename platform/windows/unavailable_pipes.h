// Named-pipe servers until this build has their backend: listening fails, naming it.
#pragma once

#include "platform/pipe.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailablePipes final : public PipeServer {
 public:
  explicit UnavailablePipes(Log& log) : facility_(log, "The named-pipe server (CreateNamedPipeW)") {}

  Result<std::unique_ptr<PipeListener>> listen(std::string_view, std::string_view) override {
    return facility_.error();
  }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
